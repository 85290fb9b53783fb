#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "conformance_suite.h"
#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "storage/prefixed_storage_provider.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "utils/blake3_hash.h"

namespace korvel::storage {
namespace {

using local_fs::LocalFsStorageProvider;
using Kind = StorageError::Kind;
namespace fs = std::filesystem;

using testing::B;

}  // namespace

// A fresh local provider whose temporary root lives as long as the provider.
std::shared_ptr<StorageProvider> make_local() {
  auto dir = std::make_shared<korvel::testing::TempDir>();
  auto prov = LocalFsStorageProvider::new_with_meter(dir->path() / "root", runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(prov);
  auto raw = prov->get();
  return std::shared_ptr<StorageProvider>(raw, [keep = *prov, dir](StorageProvider*) mutable {
    keep.reset();
    dir.reset();
  });
}

std::shared_ptr<StorageProvider> make_prefixed_local() {
  return PrefixedStorageProvider::create(make_local(), "vi");
}

namespace {

class StorageLocalFs : public ::testing::Test {
 protected:
  void SetUp() override {
    meter = runtime_metrics::io::UsageMeter::create();
    root = dir.path() / "cat" / "root";
    auto r = LocalFsStorageProvider::new_with_meter(root, meter);
    ASSERT_TRUE(r) << r.error().to_string();
    p = *r;
  }
  std::shared_ptr<LocalFsStorageProvider> other_instance() {
    return *LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  }
  korvel::testing::TempDir dir;
  fs::path root;
  std::shared_ptr<runtime_metrics::io::UsageMeter> meter;
  std::shared_ptr<LocalFsStorageProvider> p;
};

TEST_F(StorageLocalFs, ConstructionCreatesTheRootAndRefusesAFile) {
  EXPECT_TRUE(fs::is_directory(root));
  std::ofstream(dir.path() / "file") << "x";
  auto bad = LocalFsStorageProvider::new_with_meter(dir.path() / "file", meter);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Permanent);
  EXPECT_EQ(bad.error().uri(), (dir.path() / "file").string());
}

TEST_F(StorageLocalFs, EtagIsContentUpTo4096BytesAndStoreAbove) {
  const std::regex content("c:[0-9a-f]{64}");
  const std::regex store("[0-9a-f]+-[0-9a-f]+-[0-9a-f]+");
  auto small = p->put_atomic("e/small", Bytes::copy_of(std::string(4096, 'x')));
  ASSERT_TRUE(small);
  EXPECT_TRUE(std::regex_match(small->value(), content));
  EXPECT_EQ(small->value(), "c:" + utils::to_hex(utils::blake3(std::string(4096, 'x'))));
  auto large = p->put_atomic("e/large", Bytes::copy_of(std::string(4097, 'x')));
  ASSERT_TRUE(large);
  EXPECT_TRUE(std::regex_match(large->value(), store)) << large->value();
  EXPECT_EQ(p->head("e/large")->etag, *large);
  EXPECT_EQ(p->get("e/large")->meta.etag, *large);
  // An empty object's etag is the digest of zero bytes.
  ASSERT_TRUE(p->put_atomic("e/empty", Bytes()));
  EXPECT_EQ(p->head("e/empty")->etag.value(), "c:" + utils::to_hex(utils::blake3(std::string_view())));
  // Listings always report store etags.
  auto listed = p->list_with_prefix_metadata("e");
  ASSERT_TRUE(listed);
  for (const auto& [k, m] : *listed) {
    EXPECT_TRUE(std::regex_match(m.etag.value(), store)) << k;
  }
}

TEST_F(StorageLocalFs, SmallRewriteWithSameBytesKeepsItsEtag) {
  auto e1 = p->put_atomic("s/x", B("same"));
  ASSERT_TRUE(p->put_overwrite("s/x", B("same")));
  EXPECT_EQ(p->head("s/x")->etag, *e1);
  EXPECT_TRUE(p->put_if_match("s/x", B("next"), e1->value()));
}

// Inode numbers are reused as soon as a replaced file is freed and file clocks are
// coarse; no rewrite of a large object may bring back an etag of an earlier version,
// or a writer holding that old etag would win a compare-and-swap it should lose.
TEST_F(StorageLocalFs, LargeRewritesNeverRepeatAnEtag) {
  const Bytes body = Bytes::copy_of(std::string(5000, 'z'));
  ASSERT_TRUE(p->put_atomic("big/x", body));
  std::set<std::string> seen{p->head("big/x")->etag.value()};
  std::string current = *seen.begin();
  for (int i = 0; i < 200; ++i) {
    if (i % 2) {
      ASSERT_TRUE(p->put_overwrite("big/x", body));
      current = p->head("big/x")->etag.value();
    } else {
      auto r = p->put_if_match("big/x", body, current);
      ASSERT_TRUE(r) << r.error().to_string();
      current = r->value();
    }
    EXPECT_TRUE(seen.insert(current).second) << "etag repeated after " << i << " rewrites: " << current;
  }
}

TEST_F(StorageLocalFs, InvalidAndReservedKeysArePermanentErrors) {
  const std::vector<std::string> keys = {"a//b", "./a", "a/../b", std::string("a\x01" "b"), "a\x7f", "y#7",
                                         "d/y#12", "d/.lock"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    auto expect_refused = [&](const auto& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::Permanent);
      EXPECT_EQ(r.error().uri(), key);
    };
    expect_refused(p->put_atomic(key, B("x")));
    expect_refused(p->head(key));
    expect_refused(p->put_if_match(key, B("x"), std::string_view("e")));
    EXPECT_FALSE(p->local_path(key));
    EXPECT_FALSE(p->object_store_handle(key));
  }
  // '#' followed by anything but digits only is an ordinary name.
  EXPECT_TRUE(p->put_atomic("y#7a", B("ok")));
  EXPECT_TRUE(p->put_atomic("y#", B("ok")));
  // One leading and one trailing '/' are ignored.
  ASSERT_TRUE(p->put_atomic("/a/b/", B("ab")));
  EXPECT_EQ(p->get("a/b")->bytes.to_string(), "ab");
  EXPECT_EQ(*p->local_path("a/b"), root / "a" / "b");
  EXPECT_EQ(*p->local_path("n/o/such"), root / "n" / "o" / "such");
}

TEST_F(StorageLocalFs, ListingPrefixCannotLeaveTheRoot) {
  std::ofstream(dir.path() / "cat" / "outside") << "secret";
  auto r = p->list_with_prefix("..");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Permanent);
  EXPECT_FALSE(p->list_with_prefix("a/../.."));
}

TEST_F(StorageLocalFs, ConditionalWritesLockTheDirectorysLockFile) {
  struct Case {
    std::string key;
    fs::path lock;
  };
  for (const Case& c : {Case{"t/_supertable/current", root / "t" / "_supertable" / ".lock"},
                        Case{"x", root / ".lock"}, Case{"/t/x", root / "t" / ".lock"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(p->lock_file_path(c.key), c.lock);
    auto e = p->put_atomic(c.key, B("v1"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(p->put_if_match(c.key, B("v2"), e->value()));
    EXPECT_TRUE(fs::exists(c.lock));
  }
  EXPECT_EQ(p->lock_file_path(""), root / "_supertable" / ".lock");
  // Lock files are bookkeeping: listings (and so garbage collection) never see them.
  auto keys = *p->list_with_prefix("");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"t/_supertable/current", "t/x", "x"}));
}

TEST_F(StorageLocalFs, ConditionalWriteWaitsForAnotherHolderOfTheLock) {
  auto e = p->put_atomic("w/x", B("v1"));
  ASSERT_TRUE(p->put_if_match("w/y", B("y"), std::nullopt));
  const fs::path lock = p->lock_file_path("w/x");
  ASSERT_TRUE(p->put_if_match("w/y", B("y2"), p->head("w/y")->etag.value()));  // creates the lock file
  int fd = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(other_instance()->put_if_match("w/x", B("v2"), e->value()));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  writer.join();
  EXPECT_EQ(p->get("w/x")->bytes.to_string(), "v2");
}

TEST_F(StorageLocalFs, LeftoverStagingFilesAreNeverListed) {
  ASSERT_TRUE(p->put_atomic("s/x", B("x")));
  std::ofstream(root / "s" / "x#1") << "partial";
  std::ofstream(root / "s" / "x#22") << "partial";
  EXPECT_EQ(*p->list_with_prefix("s"), (std::vector<std::string>{"s/x"}));
  // New writes pick the next free staging name and succeed.
  ASSERT_TRUE(p->put_overwrite("s/x", B("y")));
  EXPECT_EQ(p->get("s/x")->bytes.to_string(), "y");
}

TEST_F(StorageLocalFs, MeteringOfLocalSpecifics) {
  ASSERT_TRUE(p->put_atomic("m/x", B("small")));
  const auto before = meter->snapshot();
  ASSERT_TRUE(p->head("m/x"));  // the content read for the etag is not a GET
  ASSERT_TRUE(p->put_if_match("m/x", B("next"), p->head("m/x")->etag.value()));
  ASSERT_TRUE(p->delete_object("m/none"));  // a missing object still counts a delete
  EXPECT_FALSE(p->list_with_prefix(".."));  // refused before walking, counted when requested
  auto d = meter->snapshot().since(before);
  EXPECT_EQ(d.get_count, 0u);
  EXPECT_EQ(d.head_count, 2u);
  EXPECT_EQ(d.put_count, 1u);
  EXPECT_EQ(d.put_bytes, 4u);
  EXPECT_EQ(d.delete_count, 1u);
  EXPECT_EQ(d.list_count, 1u);
}

TEST_F(StorageLocalFs, RangeBeyondTheEnd) {
  ASSERT_TRUE(p->put_atomic("r/x", B("0123456789")));
  EXPECT_EQ(p->get_range("r/x", 8, 20)->to_string(), "89");  // the returned length is not checked
  auto past = p->get_range("r/x", 11, 20);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().uri(), "r/x");
}

TEST_F(StorageLocalFs, DebugFormShowsRootStoreLockAndMeter) {
  const std::string d = p->debug_string();
  EXPECT_TRUE(d.starts_with("LocalFsStorageProvider { root: ")) << d;
  EXPECT_NE(d.find("commit_lock"), std::string::npos);
  EXPECT_NE(d.find("meter: UsageMeter { snapshot: UsageSnapshot {"), std::string::npos);
}

// ---- across processes ----
// Children are this binary started again (support/child_process.h): forking the test
// process, which runs threads, can deadlock the child.

Bytes counter_body(long v) {
  std::string s = std::to_string(v);
  s.resize(5000, ' ');  // above the content-etag size: store etags are exercised
  return Bytes::copy_of(s);
}

// Child: `increments` compare-and-swap increments of the counter under `root`, writing
// each etag it won to `out`.
TEST(StorageLocalFsChild, CounterIncrements) {
  auto args = korvel::testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as a child process";
  std::istringstream in(*args);
  std::string root, key, out_path;
  int increments = 0;
  in >> root >> key >> increments >> out_path;
  auto prov = LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  ASSERT_TRUE(prov);
  std::ofstream out(out_path);
  for (int done = 0; done < increments;) {
    auto cur = (*prov)->get(key);
    ASSERT_TRUE(cur);
    const long v = std::stol(std::string(cur->bytes.view().substr(0, cur->bytes.view().find(' '))));
    auto r = (*prov)->put_if_match(key, counter_body(v + 1), *cur->meta.etag);
    if (r) {
      out << *cur->meta.etag << '\n';
      ++done;
    } else {
      ASSERT_TRUE(r.error().is(Kind::PreconditionFailed)) << r.error().to_string();
    }
  }
  out.flush();
  EXPECT_TRUE(out);
}

// N processes increment one counter object by compare-and-swap while a cleaner keeps
// removing the lock file (holding the lock while it unlinks, as any remover must).
// Every increment must land exactly once and every etag be won by exactly one writer.
TEST_F(StorageLocalFs, MultiProcessCompareAndSwapLosesNoUpdate) {
  constexpr int kProcs = 4;
  constexpr int kIncrements = 25;
  const std::string key = "t/_supertable/counter";
  ASSERT_TRUE(p->put_atomic(key, counter_body(0)));
  const fs::path lock = p->lock_file_path(key);
  const fs::path out_dir = dir.path() / "winners";
  fs::create_directories(out_dir);

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      int fd = ::open(lock.c_str(), O_RDWR);
      if (fd >= 0) {
        ::flock(fd, LOCK_EX);
        ::unlink(lock.c_str());
        ::flock(fd, LOCK_UN);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i)
    pids.push_back(korvel::testing::spawn_child(
        "StorageLocalFsChild.CounterIncrements",
        fmt::format("{} {} {} {}", root.string(), key, kIncrements, (out_dir / std::to_string(i)).string())));
  int ok = 0;
  for (pid_t pid : pids) ok += pid > 0 && korvel::testing::wait_child(pid);
  stop = true;
  churn.join();
  ASSERT_EQ(ok, kProcs);

  auto final_body = p->get(key);
  ASSERT_TRUE(final_body);
  EXPECT_EQ(std::stol(final_body->bytes.to_string()), kProcs * kIncrements);
  std::multiset<std::string> won;
  for (int i = 0; i < kProcs; ++i) {
    std::ifstream in(out_dir / std::to_string(i));
    for (std::string line; std::getline(in, line);) won.insert(line);
  }
  EXPECT_EQ(won.size(), size_t(kProcs * kIncrements));
  for (const auto& e : won) EXPECT_EQ(won.count(e), 1u) << "etag won twice: " << e;
}

void kill_self(const char*) { ::raise(SIGKILL); }

// Child: one write of kind `mode` under `root` that kills the process after staging
// its bytes and before publishing them.
TEST(StorageLocalFsChild, WriterKilledBeforePublishing) {
  auto args = korvel::testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as a child process";
  std::istringstream in(*args);
  std::string root;
  int mode = 0;
  in >> root >> mode;
  local_fs::testing::set_before_publish_hook(&kill_self);
  auto prov = *LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  const Bytes body = Bytes::copy_of(std::string(10000, 'n'));
  if (mode == 0) (void)prov->put_atomic("c/new", body);
  if (mode == 1) (void)prov->put_overwrite("c/existing", body);
  if (mode == 2) (void)prov->put_if_match("c/existing", body, prov->head("c/existing")->etag.value());
  ADD_FAILURE() << "the write returned instead of dying before publishing";
}

// A writer killed after staging its bytes and before publishing them leaves no object
// (or the previous one) under the key, nothing partial in listings, and later writes work.
TEST_F(StorageLocalFs, WriterKilledBeforePublishingLeavesNoPartialObject) {
  ASSERT_TRUE(p->put_atomic("c/existing", B("old")));
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    const pid_t pid = korvel::testing::spawn_child("StorageLocalFsChild.WriterKilledBeforePublishing",
                                                   fmt::format("{} {}", root.string(), mode));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(p->head("c/new"));
    EXPECT_EQ(p->get("c/existing")->bytes.to_string(), "old");
    auto keys = *p->list_with_prefix("c");
    EXPECT_EQ(keys, (std::vector<std::string>{"c/existing"}));
  }
  // The staging files are still on disk, and are stepped over.
  EXPECT_TRUE(fs::exists(root / "c" / "new#1"));
  EXPECT_TRUE(p->put_atomic("c/new", B("fresh")));
  EXPECT_TRUE(p->put_if_match("c/existing", B("newer"), p->head("c/existing")->etag.value()));
  EXPECT_EQ(p->get("c/existing")->bytes.to_string(), "newer");
}

// A local file taken into the store is the object, synced and published like a put:
// readable under its key with the bytes written, with a put's file mode, still there
// once the file's own name is gone, and replacing an earlier object with a new etag. A
// file on another file system is refused untouched, with nothing left under the key.
TEST_F(StorageLocalFs, AdoptedLocalFileIsTheObject) {
  const std::string body(10000, 'a');
  const fs::path file = dir.path() / "scratch.bin";
  std::ofstream(file, std::ios::binary) << body;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(p->put_atomic("a/x", B("old")));
  const auto before = p->head("a/x")->etag;
  auto taken = p->adopt_local_file("a/x", file);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_TRUE(*taken);
  fs::remove(file);
  EXPECT_EQ(p->get("a/x")->bytes.to_string(), body);
  EXPECT_NE(p->head("a/x")->etag, before);
  ASSERT_TRUE(p->put_overwrite("a/y", B("put")));
  EXPECT_EQ(fs::status(root / "a" / "x").permissions(), fs::status(root / "a" / "y").permissions());
  EXPECT_EQ(*p->list_with_prefix("a"), (std::vector<std::string>{"a/x", "a/y"}));
  // Through a prefix, the file lands under the prefixed key.
  std::ofstream(file, std::ios::binary) << "prefixed";
  auto through = PrefixedStorageProvider::create(p, "vi")->adopt_local_file("b", file);
  ASSERT_TRUE(through && *through);
  EXPECT_EQ(p->get("vi/b")->bytes.to_string(), "prefixed");

  // /dev/shm is another file system than the test's temporary directory, where one exists.
  const fs::path elsewhere = fs::path("/dev/shm") / fmt::format("korvel-adopt-{}", ::getpid());
  if (!std::ofstream(elsewhere, std::ios::binary).write(body.data(), 10)) GTEST_SKIP() << "no /dev/shm";
  if (fs::exists(dir.path() / "probe")) fs::remove(dir.path() / "probe");
  std::error_code ec;
  fs::create_hard_link(elsewhere, dir.path() / "probe", ec);
  if (!ec) {
    fs::remove(elsewhere);
    GTEST_SKIP() << "/dev/shm is on the test directory's file system";
  }
  auto refused = p->adopt_local_file("a/z", elsewhere);
  fs::remove(elsewhere);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(p->head("a/z"));
  EXPECT_FALSE(fs::exists(root / "a" / "z#1"));
}

}  // namespace
}  // namespace korvel::storage

namespace korvel::storage::testing {
INSTANTIATE_TEST_SUITE_P(Local, StorageConformance,
                         ::testing::Values(ConformanceTarget{"local", make_local},
                                           ConformanceTarget{"prefixed_local", make_prefixed_local}),
                         conformance_name);
}  // namespace korvel::storage::testing
