#include "storage/counting/counting_object_store.h"

#include <fmt/format.h>

#include "runtime_metrics/io.h"

namespace korvel::storage::counting {

PendingPart CountingMultipart::put_part(Bytes payload) {
  const uint64_t len = payload.size();
  PendingPart inner = inner_->put_part(std::move(payload));
  return [inner = std::move(inner), meter = meter_, len]() -> Result<void, ClientError> {
    KORVEL_TRY(inner());
    meter->add_put(len);
    return {};
  };
}

Result<PutResult, ClientError> CountingMultipart::complete() {
  KORVEL_TRY_ASSIGN(PutResult r, inner_->complete());
  meter_->add_put(0);
  return r;
}

Result<void, ClientError> CountingMultipart::abort() { return inner_->abort(); }

std::string CountingObjectStore::debug_string() const {
  return fmt::format("CountingObjectStore({})", inner_->debug_string());
}

Result<ObjectMeta, ClientError> CountingObjectStore::head(std::string_view location) {
  KORVEL_TRY_ASSIGN(ObjectMeta m, inner_->head(location));
  meter_->add_head();
  return m;
}

Result<GetResult, ClientError> CountingObjectStore::get(std::string_view location) {
  KORVEL_TRY_ASSIGN(GetResult r, inner_->get(location));
  const auto [s, e] = r.range;
  meter_->record_get(location, std::pair{s, e}, e > s ? e - s : 0);
  return r;
}

Result<GetResult, ClientError> CountingObjectStore::get_range(std::string_view location,
                                                              uint64_t start, uint64_t end) {
  KORVEL_TRY_ASSIGN(GetResult r, inner_->get_range(location, start, end));
  const auto [s, e] = r.range;
  meter_->record_get(location, std::pair{s, e}, e > s ? e - s : 0);
  return r;
}

Result<std::vector<Bytes>, ClientError> CountingObjectStore::get_ranges(
    std::string_view location, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  KORVEL_TRY_ASSIGN(std::vector<Bytes> got, inner_->get_ranges(location, ranges));
  const size_t n = std::min(ranges.size(), got.size());
  for (size_t i = 0; i < n; ++i) meter_->record_get(location, ranges[i], got[i].size());
  return got;
}

Result<PutResult, ClientError> CountingObjectStore::put(std::string_view location, Bytes body,
                                                        PutMode mode) {
  const uint64_t len = body.size();
  KORVEL_TRY_ASSIGN(PutResult r, inner_->put(location, std::move(body), mode));
  meter_->add_put(len);
  return r;
}

Result<std::unique_ptr<MultipartUpload>, ClientError> CountingObjectStore::put_multipart(
    std::string_view location) {
  KORVEL_TRY_ASSIGN(std::unique_ptr<MultipartUpload> up, inner_->put_multipart(location));
  meter_->add_put(0);
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<CountingMultipart>(std::move(up), meter_));
}

Result<void, ClientError> CountingObjectStore::delete_object(std::string_view location) {
  return inner_->delete_object(location);
}

Result<std::vector<ListEntry>, ClientError> CountingObjectStore::list(std::string_view prefix) {
  meter_->add_list();
  return inner_->list(prefix);
}

Result<void, ClientError> CountingObjectStore::copy(std::string_view from, std::string_view to) {
  return inner_->copy(from, to);
}

}  // namespace korvel::storage::counting
