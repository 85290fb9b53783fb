/*
 * Wraps OpenSSL's digest, HMAC and signature calls and adds the text encodings that signed
 * requests need. Digests, MACs and signatures come back as raw bytes in a std::string, which may
 * hold zero bytes, so callers pass them through hex(), base64() or base64url() to get text. The
 * functions share no state and can be called in any order. Decoders report bad input as nullopt,
 * while rs256_sign returns a fixed error text.
 */
#include "storage/cloud/crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>

#include "utils/base64.h"

namespace korvel::storage::cloud::crypto {

namespace {
// OpenSSL writes the real digest length into len, and the string is built from that count because
// the bytes may include zeros.
std::string digest(const EVP_MD* md, const void* data, size_t n) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}
}  // namespace

std::string sha256(std::span<const uint8_t> data) { return digest(EVP_sha256(), data.data(), data.size()); }
std::string sha256(std::string_view data) { return digest(EVP_sha256(), data.data(), data.size()); }
std::string md5(std::span<const uint8_t> data) { return digest(EVP_md5(), data.data(), data.size()); }

std::string hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into kHex. Byte
  // 0xAF gives index 10, then 15, so "af".
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The MAC is returned raw, so it can serve directly as the key of a further call.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string base64(std::string_view raw) { return utils::base64_encode(raw); }

std::optional<std::string> base64_decode(std::string_view text) {
  auto r = utils::base64_decode(text, /*canonical=*/false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Bytes FB FF encode to "+/8=" in plain base64 and come out here as "-_8".
std::string base64url(std::string_view raw) {
  std::string s = base64(raw);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a b/c" gives
// "a%20b/c" with keep_slash and "a%20b%2Fc" without. Text that is already encoded is encoded
// again: "%20" becomes "%2520".
std::string uri_encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Decodes in a single pass, so "%2541" yields "%41" and not "A".
std::optional<std::string> uri_decode(std::string_view s) {
  auto hv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must exist: "%41" passes (2 < 3), "%4" fails (2 >= 2).
    if (i + 2 >= s.size()) return std::nullopt;
    int a = hv(s[i + 1]), b = hv(s[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(char(a * 16 + b));
    i += 2;
  }
  return out;
}

Result<std::string, std::string> rs256_sign(std::string_view pem_private_key, std::string_view data) {
  // The BIO reads the caller's buffer in place, so the PEM text must stay alive until the key is
  // parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_private_key.data(), int(pem_private_key.size())),
                                                &BIO_free);
  if (!bio) return unexpected(std::string("cannot read private key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return unexpected(std::string("the private key is not a PEM private key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return unexpected(std::string("cannot start RS256 signing"));
  }
  size_t len = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  // With a null output buffer this call only reports the largest signature size, which sizes the
  // string for the real call below.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, d, data.size()) != 1) {
    return unexpected(std::string("RS256 signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, d, data.size()) != 1) {
    return unexpected(std::string("RS256 signing failed"));
  }
  // The second call stores the actual length in len, which may be smaller than the reported
  // maximum.
  sig.resize(len);
  return sig;
}

}  // namespace korvel::storage::cloud::crypto
