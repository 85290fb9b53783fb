// Request signing of the S3 client (AWS Signature Version 4, header form). The signer
// sees the secret key only while signing; the result carries no secret.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::storage::s3 {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when none
};

struct SigningInput {
  std::string method;
  std::string host;          // with ":port" when not the default
  std::string encoded_path;  // already percent-encoded, '/' kept
  std::vector<std::pair<std::string, std::string>> query;    // decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;  // to sign (besides host)
  std::string payload_sha256_hex;  // or "UNSIGNED-PAYLOAD"
  std::string amz_date;            // "YYYYMMDDTHHMMSSZ"
  std::string region;
  std::string service = "s3";
};

// The canonical request text (exposed for tests).
std::string canonical_request(const SigningInput& in, std::string* signed_headers);
// The Authorization header value.
std::string authorization(const SigningInput& in, const AwsCredentials& creds);
// The canonical query string: names and values percent-encoded, sorted.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace korvel::storage::s3
