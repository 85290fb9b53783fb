// CountingObjectStore and CountingMultipart: wrappers that meter the requests made
// straight through an object-store client (query code reading a superfile's Parquet
// body, multipart uploads) into a connection's UsageMeter. They never retry, log or
// change an error: they forward, and count only after the wrapped call succeeded
// (a listing is counted when requested, whatever its outcome).
#pragma once
#include <memory>
#include <string>

#include "storage/object_store.h"

namespace korvel::runtime_metrics::io {
class UsageMeter;
}

namespace korvel::storage::counting {

class CountingMultipart final : public MultipartUpload {
 public:
  CountingMultipart(std::unique_ptr<MultipartUpload> inner,
                    std::shared_ptr<runtime_metrics::io::UsageMeter> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {}

  // The pending part counts put_count + 1 and its length when it succeeds.
  PendingPart put_part(Bytes payload) override;
  // put_count + 1 on success.
  Result<PutResult, ClientError> complete() override;
  // Counts nothing.
  Result<void, ClientError> abort() override;

 private:
  std::unique_ptr<MultipartUpload> inner_;
  std::shared_ptr<runtime_metrics::io::UsageMeter> meter_;
};

class CountingObjectStore final : public ObjectStore {
 public:
  CountingObjectStore(std::shared_ptr<ObjectStore> inner,
                      std::shared_ptr<runtime_metrics::io::UsageMeter> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {}

  // "CountingObjectStore({inner's debug form})".
  std::string debug_string() const override;
  Result<ObjectMeta, ClientError> head(std::string_view location) override;
  Result<GetResult, ClientError> get(std::string_view location) override;
  Result<GetResult, ClientError> get_range(std::string_view location, uint64_t start,
                                           uint64_t end) override;
  Result<std::vector<Bytes>, ClientError> get_ranges(
      std::string_view location, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) override;
  Result<PutResult, ClientError> put(std::string_view location, Bytes body, PutMode mode) override;
  Result<std::unique_ptr<MultipartUpload>, ClientError> put_multipart(
      std::string_view location) override;
  Result<void, ClientError> delete_object(std::string_view location) override;
  Result<std::vector<ListEntry>, ClientError> list(std::string_view prefix) override;
  Result<void, ClientError> copy(std::string_view from, std::string_view to) override;

 private:
  std::shared_ptr<ObjectStore> inner_;
  std::shared_ptr<runtime_metrics::io::UsageMeter> meter_;
};

}  // namespace korvel::storage::counting
