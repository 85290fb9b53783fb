// What the open of a vector table reads of its companion before the companion itself can
// be opened (its options follow from the table's loaded parts): the companion's commit
// pointer; then its list beside its log's listing (listed only once the pointer is read,
// so every mutation committed in that snapshot is in it); then, as soon as the list
// (checked against the pointer's digest) names them, its vector state and the last
// stripe of its centroid section, side by side, so neither waits for the other nor for
// the companion's open. The table's open starts it once its own list names the
// companion; a caller that knows the companion's prefix already (the catalog entry
// records it) starts it earlier, beside the table's own pointer, and hands it over in
// the open's head; the open takes it when the list names the same prefix.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime_bridge.h"
#include "storage/storage_provider.h"
#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/options.h"
#include "supertable/slow_vector_state/state_error.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::table {

class CompanionHead {
 public:
  using PointerReadResult = Result<std::optional<manifest::PointerRead>, ManifestLoadError>;
  struct State {
    std::string uri;
    Result<Bytes, slow_vector_state::SlowVectorStateError> bytes;
  };
  struct Section {
    std::string uri;
    Result<storage::TailBytes, storage::StorageError> tail;  // the last stripe, with the size
  };
  struct Got {
    std::chrono::steady_clock::time_point read_at;  // when the pointer's read started
    PointerReadResult pointer = std::optional<manifest::PointerRead>{};
    std::optional<Result<storage::ObjectBytes, storage::StorageError>> list;  // with a pointer only
    std::optional<Result<wal::WalListing, wal::WalStoreError>> listed;       // with the pass only
    std::optional<State> state;      // when the list names one
    std::optional<Section> section;  // when the list names one
    // The list decoded while the state was read (with the table's options given), and
    // the companion's options it was decoded with: the open takes it over when its own
    // options decode a list the same (ManifestSnapshot::same_list_decode).
    std::shared_ptr<const manifest::list::Manifest> decoded;
    std::shared_ptr<const options::SupertableOptions> decoded_with;
  };

  // Starts the reads on korvel-io under `prefix` of the table's storage; `pass`: the log
  // is listed for open-time recovery; `table`: the table's options, to decode the list
  // with the companion's while its state is read (none: the list is left to the open).
  static std::shared_ptr<CompanionHead> start(const std::shared_ptr<storage::StorageProvider>& table_storage,
                                              std::string prefix, bool pass,
                                              std::shared_ptr<const options::SupertableOptions> table = nullptr);

  const std::string& prefix() const { return prefix_; }
  // Reads the companion's pointer again, now. Started before the table's own pointer was
  // read, the reads may hold an older companion than that table state pairs with (a delete
  // finished in between: the table hides the row, the companion's deleted ids do not yet);
  // called once the table's pointer is in, wait() answers the reads only when the
  // companion's pointer has not moved since.
  void confirm();
  // What was read, once (later calls, a failed task and a companion whose pointer moved
  // before confirm() answer none: the companion's open then reads for itself).
  std::optional<Got> wait();

 private:
  CompanionHead(std::string prefix, std::shared_ptr<storage::StorageProvider> storage)
      : prefix_(std::move(prefix)), storage_(std::move(storage)) {}
  std::string prefix_;
  std::shared_ptr<storage::StorageProvider> storage_;  // the table's, under prefix_
  std::mutex mu_;
  std::optional<runtime_bridge::JoinHandle<Got>> pending_;
  struct Confirmed {
    std::chrono::steady_clock::time_point read_at;
    PointerReadResult pointer = std::optional<manifest::PointerRead>{};
  };
  std::optional<runtime_bridge::JoinHandle<Confirmed>> confirming_;
};

}  // namespace korvel::supertable::table
