// AzureObjectStore: our Azure Blob REST client. Blobs are block blobs; conditional
// writes use If-None-Match: * (create-only; an existing blob answers 409) and
// If-Match on the entity tag (412 on a mismatch); multipart uploads are Put Block and
// Put Block List. Credentials: a SharedKey account key (requests signed with
// HMAC-SHA256), a SAS token (appended to every URL), a bearer token, or none when
// signing is skipped. Neither key, token nor SAS query appears in a debug form, a log
// line or an error.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/cloud/http_object_store.h"

namespace korvel::storage::azure {

class AzureObjectStore;

// The Azure client's configuration builder (option names to settings).
class AzureConfig {
 public:
  Result<void, std::string> set(std::string_view name, std::string value);

  std::string container;
  cloud::HttpSettings http;
  cloud::ClientRetry retry;

  Result<std::shared_ptr<AzureObjectStore>, std::string> build() const;

 private:
  std::map<std::string, std::string> values_;
};

// The SharedKey string to sign of a request (exposed for tests). `path` is the URL
// path as sent; `query` the decoded parameters.
std::string shared_key_string_to_sign(std::string_view method, std::string_view account, std::string_view path,
                                      const std::vector<std::pair<std::string, std::string>>& query,
                                      const cloud::Headers& headers, uint64_t content_length);

class AzureObjectStore final : public cloud::HttpObjectStore,
                               public std::enable_shared_from_this<AzureObjectStore> {
 public:
  struct Resolved {
    std::string account;
    std::string container;
    std::string endpoint;  // the service URL, no trailing '/'
    std::string account_key;  // decoded key bytes; empty when none
    std::string sas;          // query string without '?'; empty when none
    std::string bearer;
    bool skip_signature = false;
  };
  AzureObjectStore(Resolved cfg, cloud::HttpSettings http, cloud::ClientRetry retry);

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

  // One request on a blob (or the container when `location` is empty).
  Result<cloud::HttpResponse, ClientError> blob_request(std::string method, std::string_view location,
                                                        std::vector<std::pair<std::string, std::string>> query,
                                                        cloud::Headers headers, Bytes body, cloud::Repeat repeat);

 protected:
  Result<void, ClientError> authorize(cloud::HttpRequest& req) override;
  std::string error_detail(const cloud::HttpResponse& resp) const override;
  ClientError::Kind classify(const cloud::HttpRequest& req, const cloud::HttpResponse& resp) const override;

 private:
  Result<PutResult, ClientError> put_with(std::string_view location, Bytes body, cloud::Headers conditions,
                                          cloud::Repeat repeat);
  Result<GetResult, ClientError> read(std::string_view location, cloud::Headers headers);

  Resolved cfg_;
};

}  // namespace korvel::storage::azure
