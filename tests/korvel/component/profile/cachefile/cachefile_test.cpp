/*
 * Exercises the persistent cache on real files in a directory made for each test. Writes go to the
 * store through calls that are visible to readers at once and committed later; Sync is used where
 * a test needs them committed, for instance before another process reads the file. Several tests
 * damage or block the store from outside, with a text file in its place, a lock held by another
 * process or a file size limit, and check that the cache replaces it, runs without it or reports
 * the failure. Others check storage limits, eviction order and the exact record format.
 */
#include "korvel/component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>
#include <fstream>

#include "korvel/component/profile/profile.h"
#include "korvel/constant/path/path.h"
#include "tests/support/log_lines.h"

// posix_spawn needs the environment passed explicitly; children get this process's own.
extern char** environ;

namespace korvel::cachefile {
namespace {

using namespace std::chrono_literals;
using tarvolen::test::logLines;
using tarvolen::test::startsWith;

class cacheFileTest : public ::testing::Test {
 protected:
  // Process id and test name together keep the directories of tests that run at the same time
  // apart, so they do not share a store or its lock.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarvolen-cachefile-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "cache.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

// Only a view: the text must outlive the use. A literal is cut at its first zero byte, so binary
// test data passed this way must not contain one.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::vector<uint8_t> payload(size_t n, uint8_t fill = 'x') { return std::vector<uint8_t>(n, fill); }
int mode(const std::string& p) {
  // Zeroed first, so a missing file gives mode 0 and not leftover stack contents.
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs argv and returns its pid (killed and reaped by the caller).
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into args, which is held by value and so lives until the child has been
  // started. The list must end with a null pointer, and the program needs a full path because
  // posix_spawn does not search PATH.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for the child and gives its exit code, or -1 when a signal ended it.
int run(std::vector<std::string> args) {
  pid_t pid = spawn(std::move(args));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(cacheFileTest, NewFileIsPrivateAndKeepsRecordsAcrossReopen) {
  {
    auto c = OpenCacheFile(path_);
    ASSERT_TRUE(c->HasStore());
    c->SetSubscriptionInfo("p", "upload=1; download=2");
    // A write is visible to readers before it is committed.
    EXPECT_EQ(c->GetSubscriptionInfo("p"), "upload=1; download=2");
    c->FakeIpStore4().PutByHost("a.example", *IP::Parse("198.18.0.4"));
    c->FakeIpStore4().PutByIP(*IP::Parse("198.18.0.4"), "a.example");
    c->FakeIpStore6().PutByHost("a.example", *IP::Parse("fc00::4"));
    // A key the store cannot hold is refused alone; the writes beside it are kept.
    logLines logs;
    // 600 bytes is above LMDB's default key limit of 511. Writes may be committed together, so the
    // refusal must not take its neighbours down with it.
    c->SetETagWithHash(std::string(600, 'u'), EtagWithHash{});
    c->SetSubscriptionInfo("q", "kept");
    EXPECT_TRUE(logs.Has("[CacheFile] write cache to "));
  }
  EXPECT_EQ(mode(path_), 0600);
  // LMDB keeps its lock table in a second file beside the data; it must be as private as the
  // store.
  EXPECT_EQ(mode(path_ + "-lock"), 0600);
  // No Sync was called above, so the writes must have been committed at the latest when the first
  // holder went away.
  auto c = OpenCacheFile(path_);
  ASSERT_TRUE(c->HasStore());
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "upload=1; download=2");
  EXPECT_EQ(c->GetSubscriptionInfo("q"), "kept");
  EXPECT_EQ(c->FakeIpStore4().GetByHost("a.example"), std::pair(*IP::Parse("198.18.0.4"), true));
  EXPECT_EQ(c->FakeIpStore4().GetByIP(*IP::Parse("198.18.0.4")), std::pair(std::string("a.example"), true));
  EXPECT_EQ(c->FakeIpStore6().GetByHost("a.example"), std::pair(*IP::Parse("fc00::4"), true));
  // The IPv4 and IPv6 stores are separate: an address put into one is not found through the other.
  EXPECT_FALSE(c->FakeIpStore6().GetByIP(*IP::Parse("198.18.0.4")).second);
}

TEST_F(cacheFileTest, TextFileInItsPlaceIsReplaced) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // cache opens the file.
  std::ofstream(path_) << "this is not a store\n";
  logLines logs;
  auto c = OpenCacheFile(path_);
  ASSERT_TRUE(c->HasStore());
  EXPECT_TRUE(logs.Has("[CacheFile] remove invalid cache file and create new one"));
  c->SetSubscriptionInfo("p", "text");
  // mdb_stat runs as another process and sees committed data only. Its -n option says that the
  // path is a file and not a directory.
  c->Sync();
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "text");
  EXPECT_EQ(mode(path_), 0600);
  EXPECT_EQ(run({"/usr/bin/mdb_stat", "-n", path_}), 0);
}

TEST_F(cacheFileTest, LockHeldByAnotherProcessDegradesToNoStore) {
  { std::ofstream(path_) << ""; }
  // flock takes the lock and keeps it while the sleep runs, two seconds at most.
  pid_t holder = spawn({"/usr/bin/flock", path_, "/bin/sleep", "2"});
  ASSERT_GT(holder, 0);
  // Wait until the other process holds the lock.
  int fd = open(path_.c_str(), O_RDWR);
  // Probes without blocking: getting the lock means the holder does not have it yet, so it is
  // given back at once to let the holder in. A refusal ends the loop, as do 200 tries of 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && flock(fd, LOCK_EX | LOCK_NB) == 0; ++i) {
    flock(fd, LOCK_UN);
    std::this_thread::sleep_for(10ms);
  }
  close(fd);

  logLines logs;
  auto start = std::chrono::steady_clock::now();
  auto c = OpenCacheFile(path_);
  auto waited = std::chrono::steady_clock::now() - start;
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);

  EXPECT_FALSE(c->HasStore());
  // The open keeps trying for a while before it gives up, and it gives up before the holder's two
  // seconds are over; otherwise it would have obtained the lock and a store.
  EXPECT_GE(waited, 900ms);
  EXPECT_TRUE(logs.Has("[CacheFile] can't open cache file: "));
  EXPECT_TRUE(logs.Has("[CacheFile] running without persistence until restart"));
  // Without a store, writes are accepted and dropped, reads find nothing, and flush and close
  // report no error, so callers need no special case.
  c->SetSubscriptionInfo("p", "text");
  c->SetStorage("k", bytes("v"));
  auto store = c->FakeIpStore4();
  store.PutByHost("a.example", *IP::Parse("198.18.0.4"));
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "");
  EXPECT_FALSE(c->GetStorage("k"));
  EXPECT_FALSE(store.GetByHost("a.example").second);
  EXPECT_FALSE(store.FlushFakeIP());
  EXPECT_FALSE(c->SelectedMap());
  EXPECT_FALSE(c->Close());
}

TEST_F(cacheFileTest, FirstUsersWaitingOnALockedFileLeaveTheIoThreadsFree) {
  // AwaitCache takes no path; the shared cache finds its file through the home directory.
  constant::SetHomeDir(dir_.string());
  { std::ofstream(path_) << ""; }
  pid_t holder = spawn({"/usr/bin/flock", path_, "/bin/sleep", "2"});
  ASSERT_GT(holder, 0);
  int fd = open(path_.c_str(), O_RDWR);
  for (int i = 0; i < 200 && flock(fd, LOCK_EX | LOCK_NB) == 0; ++i) {
    flock(fd, LOCK_UN);
    std::this_thread::sleep_for(10ms);
  }
  close(fd);

  // At least as many waiters as there are processors: if a waiter blocked the thread it runs on,
  // no thread would be left for the timer coroutine below.
  unsigned users = std::max(2u, runtime::NumCPU());
  std::vector<std::future<bool>> opened;
  for (unsigned i = 0; i < users; ++i) {
    opened.push_back(boost::asio::co_spawn(
        runtime::Strand(),
        []() -> runtime::Task<bool> {
          auto c = co_await AwaitCache();
          co_return c.has_value() && *c != nullptr;
        }(),
        boost::asio::use_future));
  }
  auto late = boost::asio::co_spawn(
      runtime::Strand(),
      []() -> runtime::Task<std::chrono::steady_clock::duration> {
        // Runs 100 ticks of 10 ms, about a second in all, while the waiters stand at the lock, and
        // keeps the largest delay past a due time.
        std::chrono::steady_clock::duration worst{};
        for (int i = 0; i < 100; ++i) {
          auto due = std::chrono::steady_clock::now() + 10ms;
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, due);
          co_await t.async_wait(boost::asio::use_awaitable);
          worst = std::max(worst, std::chrono::steady_clock::now() - due);
        }
        co_return worst;
      }(),
      boost::asio::use_future);
  // The wait for the lock lasts around 900 ms or more, so blocked threads would make a tick late
  // by far more than this bound.
  EXPECT_LT(late.get(), 500ms);
  // A waiter gets a cache object even though the file stayed locked.
  for (auto& o : opened) EXPECT_TRUE(o.get());
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);
  auto again = boost::asio::co_spawn(runtime::Strand(), AwaitCache(), boost::asio::use_future).get();
  ASSERT_TRUE(again);
  // Later callers, waiting or not, share the one instance.
  EXPECT_EQ(*again, Cache());
}

TEST_F(cacheFileTest, StorageKeyAndPayloadLimits) {
  auto c = OpenCacheFile(path_);
  logLines logs;
  std::string key64(64, 'k'), key65(65, 'k');
  c->SetStorage(key64, bytes("v"));
  c->SetStorage(key65, bytes("v"));
  EXPECT_EQ(c->GetStorage(key64), std::vector<uint8_t>{'v'});
  EXPECT_FALSE(c->GetStorage(key65));
  EXPECT_TRUE(logs.Has("[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes"));

  // One byte over the limit: the payload is refused whole, not shortened.
  c->SetStorage("big", payload(StorageSizeLimit + 1));
  EXPECT_FALSE(c->GetStorage("big"));
  EXPECT_TRUE(logs.Has("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"));
}

TEST_F(cacheFileTest, FullSizePayloadEvictsOldestUntilNoPayloadIsLeft) {
  auto c = OpenCacheFile(path_);
  // Deleting an absent key from a fresh store must do no harm to what follows.
  c->DeleteStorage(std::string(64, 'k'));
  c->SetStorage("a-old", payload(10));
  // The pauses give the entries clearly different times, on which the order of eviction depends.
  std::this_thread::sleep_for(2ms);
  c->SetStorage("c-mid", payload(5));
  // Replacing a key whose neighbours fit evicts nothing.
  c->SetStorage("c-mid", payload(6));
  c->Sync();
  EXPECT_TRUE(c->GetStorage("a-old"));
  std::this_thread::sleep_for(2ms);
  c->SetStorage("b-new-empty", {});

  logLines logs;
  c->SetStorage("full", payload(StorageSizeLimit));
  c->Sync();
  // The limit covers all payloads together. With 10, 6 and 0 bytes stored, a full-size payload is
  // 16 bytes too much; evicting a-old leaves 6, and evicting c-mid leaves none. Eviction stops
  // there, so the empty entry stays.
  EXPECT_EQ(c->GetStorage("full")->size(), StorageSizeLimit);
  EXPECT_FALSE(c->GetStorage("a-old"));
  EXPECT_FALSE(c->GetStorage("c-mid"));
  EXPECT_EQ(c->GetStorage("b-new-empty"), std::vector<uint8_t>{});
  EXPECT_TRUE(logs.Has("[CacheFile] evict storage entry a-old to make room for full"));
}

TEST_F(cacheFileTest, EntryLimitEvictsExactlyTheOldestWithKeyTiebreak) {
  auto c = OpenCacheFile(path_);
  auto base = std::chrono::system_clock::now() - std::chrono::hours(1);
  char key[16];
  // Two entries share the oldest time; the rest are newer.
  for (size_t i = 0; i < StorageEntryLimit; ++i) {
    std::snprintf(key, sizeof key, "k%05zu", i);
    // Entries 0 and 1 both get the base time; entry 2 is two seconds later, and so on.
    auto t = i < 2 ? base : base + std::chrono::seconds(static_cast<long>(i));
    auto enc = EncodeStorageData(StorageData{payload(1), t});
    // Goes round SetStorage, which takes no time argument, so that the test can set the times
    // itself. Entry 0 is written first but under the larger key, so the outcome shows that the key
    // breaks the tie and not the order of writing.
    c->put("storage", i == 0 ? "k99999" : key, enc);  // the smaller key of the pair is k00001
  }
  c->Sync();
  // The store is exactly full, so one more entry must push out one and no more.
  c->SetStorage("new", payload(1));
  c->Sync();
  EXPECT_TRUE(c->GetStorage("new"));
  EXPECT_FALSE(c->GetStorage("k00001"));
  EXPECT_TRUE(c->GetStorage("k99999"));
  EXPECT_TRUE(c->GetStorage("k00002"));
}

TEST_F(cacheFileTest, UndecodableStorageValueIsDeletedOnRead) {
  auto c = OpenCacheFile(path_);
  // MessagePack leaves the byte 0xC1 unused, so decoding fails at the first byte.
  c->put("storage", "bad", bytes("\xc1"));
  logLines logs;
  EXPECT_FALSE(c->GetStorage("bad"));
  EXPECT_TRUE(logs.Has("[CacheFile] read cache for key bad failed: "));
  // The read that failed also deletes the record; Sync makes sure the deletion is committed before
  // the raw look.
  c->Sync();
  EXPECT_FALSE(c->get("storage", "bad"));

  // A damaged count (a map of 4 billion entries in 9 bytes) is an error, not an allocation of its size.
  auto huge = DecodeStorageData(bytes("\x81\xa4" "Data" "\xdf\xff\xff\xff\xff"));
  // The input is a one-entry map whose key "Data" is followed by 0xDF, a map with a 4-byte count
  // of 0xFFFFFFFF. The literal is split because "Da" would otherwise be read as more hex digits of
  // the escape before it.
  EXPECT_FALSE(huge);
}

TEST_F(cacheFileTest, FakeIpStoreRecords) {
  auto c = OpenCacheFile(path_);
  auto s = c->FakeIpStore4();
  IP a = *IP::Parse("198.18.0.4"), b = *IP::Parse("198.18.0.5");
  s.PutByIP(a, "host.example");
  s.PutByHost("host.example", b);  // the host now holds another address
  // Deleting by address looks up the host name stored for it and removes that host's record as
  // well, even though the host points to b by now.
  s.DelByIP(a);
  EXPECT_FALSE(s.GetByIP(a).second);
  EXPECT_FALSE(s.GetByHost("host.example").second);
  // The same question before and after the commit: first pending deletions must hide the record,
  // then the store itself must lack it.
  c->Sync();
  EXPECT_FALSE(s.GetByHost("host.example").second);

  // Five bytes are neither an IPv4 nor an IPv6 address, so the record counts as missing.
  c->put("fakeip", "five", bytes("12345"));
  EXPECT_FALSE(s.GetByHost("five").second);

  s.PutByHost("x.example", a);
  EXPECT_FALSE(s.FlushFakeIP());
  EXPECT_FALSE(s.GetByHost("x.example").second);
}

TEST_F(cacheFileTest, FlushReportsAFailedDropAmidManyOtherWrites) {
  auto c = OpenCacheFile(path_);
  ASSERT_TRUE(c->HasStore());
  auto s = c->FakeIpStore4();
  // These are committed before the limit is set, so the drop has real records to remove.
  for (int i = 0; i < 50; ++i) s.PutByHost("h" + std::to_string(i) + ".example", *IP::Parse("198.18.0.4"));
  c->Sync();
  // Every page write past the first meta page now fails, so each commit does.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default; ignored, it lets the
  // write fail with an error instead.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::atomic<bool> done{false};
  Error flushed;
  std::thread flusher([&] {
    // The result is stored before done is set, and the test reads it only after joining the
    // thread.
    flushed = s.FlushFakeIP();
    done = true;
  });
  // Writes handed over after the drop, many of them committed before the flusher reads its result.
  for (int i = 0; i < 400 || !done; ++i) {
    // At least 400 writes, and more until the flush has returned. Addresses repeat after 250,
    // names do not.
    s.PutByIP(*IP::Parse("198.18.1." + std::to_string(i % 250)), "w" + std::to_string(i));
    // Forces commits between the writes, so that outcomes of later batches come in after that of
    // the drop and could hide it.
    if (i % 100 == 99) c->Sync();
  }
  flusher.join();
  // Pending commits must end while the limit still holds. The limit is then lifted before the
  // signal handler comes back, so that no write can meet the limit with the default action in
  // force.
  c->Sync();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(flushed) << "the drop's failure was lost";
}

TEST_F(cacheFileTest, SelectedFollowsTheSwitch) {
  auto c = OpenCacheFile(path_);
  c->SetSelected("proxy", "node-a");
  c->Sync();
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"proxy", "node-a"}}));
  profile::SetStoreSelected(false);
  // With the switch off, writing the choice is ignored and reading gives nothing, but the stored
  // record stays: node-a is back when the switch is on. The switch is process-wide, so it must end
  // up on for other tests.
  c->SetSelected("proxy", "node-b");
  EXPECT_FALSE(c->SelectedMap());
  profile::SetStoreSelected(true);
  EXPECT_EQ(c->SelectedMap()->at("proxy"), "node-a");
}

TEST_F(cacheFileTest, RecordsAreTheMessagePackMapsOtherReadersExpect) {
  auto c = OpenCacheFile(path_);
  EtagWithHash e;
  for (size_t i = 0; i < 16; ++i) e.Hash[i] = static_cast<uint8_t>(i);
  e.ETag = "\"abc\"";
  // The nanoseconds check that the full resolution of the clock survives storage, not just whole
  // seconds.
  e.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  c->SetETagWithHash("https://example.com/x", e);
  c->SetStorage("k", bytes("payload"));
  c->Sync();
  EXPECT_EQ(c->GetETagWithHash("https://example.com/x"), e);
  // An unknown address gives a default record and no error.
  EXPECT_EQ(c->GetETagWithHash("https://example.com/none"), EtagWithHash{});

  auto etag = *c->get("etag", "https://example.com/x");
  auto storage = *c->get("storage", "k");
  // Dumps the raw record for the Python script. The temporary stream closes with the statement, so
  // the file is complete before the script runs.
  auto write = [&](const std::string& name, const std::vector<uint8_t>& v) {
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<long>(v.size()));
  };
  write("etag.bin", etag);
  write("storage.bin", storage);
  std::ofstream(dir_ / "check.py") << R"(import msgpack, sys
d = sys.argv[1]
e = msgpack.unpackb(open(d + "/etag.bin", "rb").read(), raw=False)
assert list(e.keys()) == ["Hash", "ETag", "Time"], e
assert e["Hash"] == bytes(range(16)), e
assert e["ETag"] == '"abc"', e
assert isinstance(e["Time"], msgpack.Timestamp), e
assert e["Time"].seconds == 1700000000 and e["Time"].nanoseconds == 123456789, e["Time"]
s = msgpack.unpackb(open(d + "/storage.bin", "rb").read(), raw=False)
assert list(s.keys()) == ["Data", "Time"], s
assert s["Data"] == b"payload", s
assert isinstance(s["Time"], msgpack.Timestamp), s
)";
  // Decodes the records with Python's msgpack module, independent of the code under test, and
  // checks key order, binary fields and the timestamp type. A failed assert makes the exit code
  // nonzero.
  EXPECT_EQ(run({"/usr/bin/python3", (dir_ / "check.py").string(), dir_.string()}), 0);

  // A hash of another length.
  std::vector<uint8_t> short15 = {0x81, 0xa4, 'H', 'a', 's', 'h', 0xc4, 15};
  // Appends the 15 zero bytes that the header 0xC4 0x0F announces. The record is thus well formed,
  // and what must be rejected is the length of the hash, not a truncated input.
  short15.resize(short15.size() + 15);
  EtagWithHash out;
  EXPECT_EQ(DecodeEtagWithHash(short15, out).Text(), "invalid hash length");
}

}  // namespace
}  // namespace korvel::cachefile
