// SwappableGcpCredential: the bearer token a GCS connection was given
// ("google_bearer_token"), shared by every GCS provider of the connection. The client
// reads it before each request with one lock-free load; the token never appears in a
// debug form.
#pragma once
#include <atomic>
#include <memory>
#include <string>

namespace korvel::storage::gcs {

class SwappableGcpCredential {
 public:
  // A new shared credential holding `token`.
  static std::shared_ptr<SwappableGcpCredential> create(std::string token) {
    return std::make_shared<SwappableGcpCredential>(std::move(token));
  }
  explicit SwappableGcpCredential(std::string token)
      : bearer_(std::make_shared<const std::string>(std::move(token))) {}

  // The current token; never fails, never waits.
  std::shared_ptr<const std::string> get_credential() const { return bearer_.load(); }
  // Replaces the token for every later request.
  void replace(std::string token) { bearer_.store(std::make_shared<const std::string>(std::move(token))); }
  // "SwappableGcpCredential { bearer: \"<redacted>\" }"
  std::string debug_string() const { return "SwappableGcpCredential { bearer: \"<redacted>\" }"; }

 private:
  std::atomic<std::shared_ptr<const std::string>> bearer_;
};

}  // namespace korvel::storage::gcs
