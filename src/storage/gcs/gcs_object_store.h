// GcsObjectStore: our Google Cloud Storage REST client. Objects are read, written,
// listed and deleted through the JSON API; the object's generation is its etag, and
// conditional writes use generation preconditions (ifGenerationMatch, 0 for
// create-only). Multipart uploads use the XML API's multipart protocol. Credentials,
// in order: a shared bearer credential; a service-account key (an RS256-signed JWT
// exchanged at the key's token URI); none when signing is skipped; else the metadata
// server's token. Tokens are cached until shortly before they expire and never appear
// in a debug form, log line or error.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/cloud/http_object_store.h"
#include "storage/cloud/xml_multipart.h"
#include "storage/gcs/swappable_gcp_credential.h"

namespace korvel::storage::gcs {

class GcsObjectStore;

// The GCS client's configuration builder: option names to settings, values kept as
// text until build().
class GcsConfig {
 public:
  // Sets one option; the error text for a name that is not a GCS key.
  Result<void, std::string> set(std::string_view name, std::string value);

  std::string bucket;
  std::shared_ptr<SwappableGcpCredential> credential;
  cloud::HttpSettings http;
  cloud::ClientRetry retry;

  Result<std::shared_ptr<GcsObjectStore>, std::string> build() const;

 private:
  std::map<std::string, std::string> values_;  // canonical setting name -> value
};

class GcsObjectStore final : public cloud::HttpObjectStore,
                             public cloud::XmlRequester,
                             public std::enable_shared_from_this<GcsObjectStore> {
 public:
  struct ServiceAccount {
    std::string client_email;
    std::string private_key;  // PEM
    std::string token_uri;
  };
  struct Resolved {
    std::string bucket;
    std::string base_url = "https://storage.googleapis.com";
    std::string metadata_endpoint = "http://metadata.google.internal";
    bool skip_signature = false;
    std::shared_ptr<SwappableGcpCredential> credential;
    std::optional<ServiceAccount> service_account;
  };
  GcsObjectStore(Resolved cfg, cloud::HttpSettings http, cloud::ClientRetry retry);

  std::string debug_string() const override;
  Result<ObjectMeta, ClientError> head(std::string_view location) override;
  Result<GetResult, ClientError> get(std::string_view location) override;
  Result<GetResult, ClientError> get_range(std::string_view location, uint64_t start, uint64_t end) override;
  Result<PutResult, ClientError> put(std::string_view location, Bytes body, PutMode mode) override;
  Result<std::unique_ptr<MultipartUpload>, ClientError> put_multipart(std::string_view location) override;
  Result<void, ClientError> delete_object(std::string_view location) override;
  Result<std::vector<ListEntry>, ClientError> list(std::string_view prefix) override;
  Result<void, ClientError> copy(std::string_view from, std::string_view to) override;
  Result<std::optional<GetResult>, ClientError> get_if_none_match(std::string_view location,
                                                                  std::string_view etag) override;
  Result<GetResult, ClientError> get_suffix(std::string_view location, uint64_t n) override;
  Result<PutResult, ClientError> put_if_match(std::string_view location, Bytes body, std::string_view etag) override;

  Result<cloud::HttpResponse, ClientError> object_request(std::string method, std::string_view location,
                                                          std::vector<std::pair<std::string, std::string>> query,
                                                          cloud::Headers headers, Bytes body,
                                                          cloud::Repeat repeat) override;
  std::optional<std::string> etag_after_complete(std::string_view location, const cloud::HttpResponse& resp) override;

 protected:
  Result<void, ClientError> authorize(cloud::HttpRequest& req) override;
  std::string error_detail(const cloud::HttpResponse& resp) const override;

 private:
  Result<GetResult, ClientError> suffix_request(std::string_view location, uint64_t n);
  cloud::HttpRequest json_request(std::string method, std::string path,
                                  std::vector<std::pair<std::string, std::string>> query, cloud::Headers headers,
                                  Bytes body) const;
  Result<GetResult, ClientError> media(std::string_view location, cloud::Headers headers);
  Result<PutResult, ClientError> upload(std::string_view location, Bytes body, std::optional<std::string> if_generation,
                                        cloud::Repeat repeat);
  Result<std::string, ClientError> token();

  Resolved cfg_;
  std::mutex token_mu_;
  std::string token_;                                   // guarded by token_mu_
  std::chrono::steady_clock::time_point token_expiry_;  // guarded by token_mu_
};

}  // namespace korvel::storage::gcs
