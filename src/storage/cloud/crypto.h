// Small cryptographic and encoding helpers the cloud clients sign requests with
// (SHA-256, HMAC-SHA256, RS256, base64, percent-encoding), over OpenSSL. None of them
// logs or keeps what it is given; callers own every secret they pass in.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace korvel::storage::cloud::crypto {

// The raw 32-byte SHA-256 digest.
std::string sha256(std::span<const uint8_t> data);
std::string sha256(std::string_view data);
// Lower-case hex of the bytes.
std::string hex(std::string_view raw);
// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
// The raw MD5 digest (Azure and S3 block checksums).
std::string md5(std::span<const uint8_t> data);

std::string base64(std::string_view raw);
// Standard alphabet with padding; none for malformed text.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding (JWT).
std::string base64url(std::string_view raw);

// RFC 3986 percent-encoding: unreserved characters stay, everything else becomes %XX
// (upper-case hex); '/' stays when `keep_slash`.
std::string uri_encode(std::string_view s, bool keep_slash);
// Decodes %XX sequences ('+' is kept as is); none for a malformed escape.
std::optional<std::string> uri_decode(std::string_view s);

// RS256 signature (PKCS#1 v1.5 over SHA-256) of `data` with a PEM private key; the
// error text never contains the key.
Result<std::string, std::string> rs256_sign(std::string_view pem_private_key, std::string_view data);

}  // namespace korvel::storage::cloud::crypto
