/*
 * Builds the Authorization header value for one S3 request. The request is first flattened into
 * canonical text with sorted query and headers; its hash, the timestamp and the scope form the
 * string that is signed. Header names reported by canonical_request go into the final value, so
 * both list the same names in the same order.
 */
#include "storage/s3/sigv4.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "storage/cloud/crypto.h"
#include "utils/ascii.h"

namespace korvel::storage::s3 {

namespace c = cloud::crypto;

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(c::uri_encode(k, false), c::uri_encode(v, false));
  // Sorting follows encoding because the order is defined on the encoded text; equal names fall
  // back to their values. Pairs (b,2) and (a,empty) give "a=&b=2".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string canonical_request(const SigningInput& in, std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> hs;
  hs.emplace_back("host", in.host);
  for (const auto& [k, v] : in.headers) {
    std::string name = utils::ascii_lower(k);
    // Trim and fold inner runs of blanks into one.
    std::string val;
    bool space = false;
    for (char ch : v) {
      if (ch == ' ' || ch == '\t') {
        // A blank is remembered, not written, until another character follows, so leading and
        // trailing blanks vanish: "  a \t b " becomes "a b".
        space = !val.empty();
        continue;
      }
      if (space) val.push_back(' ');
      space = false;
      val.push_back(ch);
    }
    hs.emplace_back(std::move(name), std::move(val));
  }
  std::sort(hs.begin(), hs.end());
  std::string canon_headers, names;
  for (const auto& [k, v] : hs) {
    canon_headers += fmt::format("{}:{}\n", k, v);
    if (!names.empty()) names.push_back(';');
    names += k;
  }
  if (signed_headers) *signed_headers = names;
  // Each header line already ends in a newline, so the one after canon_headers yields the blank
  // line the format requires.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.encoded_path.empty() ? "/" : in.encoded_path,
                     canonical_query(in.query), canon_headers, names, in.payload_sha256_hex);
}

std::string authorization(const SigningInput& in, const AwsCredentials& creds) {
  std::string names;
  const std::string creq = canonical_request(in, &names);
  const std::string date = in.amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, in.region, in.service);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.amz_date, scope, c::hex(c::sha256(creq)));
  // Each digest keys the next step as raw bytes, and the order must match the scope: date, region,
  // service, terminator.
  std::string k = c::hmac_sha256("AWS4" + creds.secret_access_key, date);
  k = c::hmac_sha256(k, in.region);
  k = c::hmac_sha256(k, in.service);
  k = c::hmac_sha256(k, "aws4_request");
  const std::string sig = c::hex(c::hmac_sha256(k, to_sign));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}", creds.access_key_id, scope,
                     names, sig);
}

}  // namespace korvel::storage::s3
