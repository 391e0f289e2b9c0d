// The fetcher's schedule on a virtual clock, its start from local, bundle or download, and file watching.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/resource/fetcher.h"
#include "korvel/component/resource/vehicle.h"
#include "korvel/log/log.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/shell.h"
#include "tests/support/virtual_clock.h"

namespace korvel::resource {
namespace {

namespace fs = std::filesystem;
using korvel::testing::Sync;
using testsupport::readFile;
using testsupport::writeFile;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using sys = std::chrono::system_clock;

// Sets both the access and the modification time, splitting the nanoseconds since the epoch into
// whole seconds and the remainder. A failed assertion returns from this helper alone, so the
// calling test goes on.
void setModTime(const fs::path& p, sys::time_point t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}
// Keeps the nanoseconds of the stored time, so that tests can compare it for equality with
// UpdatedAt and with the virtual clock.
sys::time_point modTime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return sys::time_point(std::chrono::duration_cast<sys::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   nanoseconds(st.st_mtim.tv_nsec)));
}


// A download vehicle whose answers the test scripts; it remembers the hash of each read and each write.
class scriptedVehicle final : public constant::provider::Vehicle {
 public:
  explicit scriptedVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // The hash is recorded before the answer is looked at, so a failed read counts too. The lock is
  // held to the end of the coroutine, which works because nothing under it suspends.
  Task<Result<VehicleRead>> Read(ContextPtr, HashType old) override {
    std::lock_guard lk(mu_);
    reads_.push_back(old);
    if (!answer_) co_return Fail(answer_.error());
    VehicleRead r;
    r.content.assign(answer_->begin(), answer_->end());
    r.hash = utils::MakeHash(std::string_view(*answer_));
    co_return r;
  }
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return "http://provider.test/sub"; }
  // Counts the call and then writes the real file, so a test can check both how often the fetcher
  // wrote and what is on disk.
  Error Write(std::span<const uint8_t> content) override {
    std::lock_guard lk(mu_);
    writes_++;
    return safeWrite(path_, content);
  }

  // An answer stands for all later reads until it is replaced. It is swapped under the lock
  // because the fetcher's pull loop reads it while the test thread runs.
  void Answer(Result<std::string> a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  size_t Reads() {
    std::lock_guard lk(mu_);
    return reads_.size();
  }
  int Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::string path_;
  std::mutex mu_;
  // A vehicle that is given no answer fails its reads with this text; the test where no source
  // works expects exactly that error.
  Result<std::string> answer_ = Fail("unreachable");
  std::vector<HashType> reads_;
  int writes_ = 0;
};

// Log lines as published, gathered while it lives.
class logLines {
 public:
  // The subscription starts here, so a test creates this object before it runs the fetcher whose
  // lines it looks for.
  logLines() : sub_(log::Subscribe()) {}
  ~logLines() { log::UnSubscribe(sub_); }
  // Moves new lines into lines_ and searches all gathered so far, so a test may ask for lines in
  // another order than they were logged. It tries 300 times, 10 ms apart, and gives up after about
  // 3 s. The whole line must match, after the expected text went through RedactHosts.
  bool Has(const std::string& raw) {
    for (int i = 0; i < 300; ++i) {
      while (auto e = sub_->TryRecv()) lines_.push_back(e->Payload);
      for (auto& l : lines_)
        if (l == log::RedactHosts(raw)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

// Content "bad" does not parse; anything else is its text.
Result<std::string> parse(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  if (s == "bad") return Fail("parse failed");
  return s;
}

class FetcherTest : public ::testing::Test {
 protected:
  // The directory name holds the process id and the test name, so tests running side by side do
  // not share files. Only the path of the local copy is set here: whether sub.yaml exists at the
  // start is up to each test.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fetcher-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    local_ = dir_ / "sub.yaml";
    vehicle_ = std::make_shared<scriptedVehicle>(local_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a fetcher over the scripted vehicle and the virtual clock, so its waits last until the
  // test releases them. The callback captures the fixture and may run on a runtime thread, hence
  // the lock around updates_.
  std::unique_ptr<Fetcher<std::string>> fetcher(nanoseconds interval, BundleFile bundle = nullptr) {
    return NewFetcher<std::string>(
        "sub", interval, vehicle_, std::move(bundle), parse,
        [this](const std::string& v) {
          std::lock_guard lk(mu_);
          updates_.push_back(v);
        },
        clock_.Get<Clock>());
  }
  std::vector<std::string> updates() {
    std::lock_guard lk(mu_);
    return updates_;
  }
  // Waits until the vehicle has been read n times.
  bool reads(size_t n) {
    // Polls for up to about 3 s, then asks for exactly n: a pull too many that has already
    // happened fails the check as well.
    for (int i = 0; i < 300 && vehicle_->Reads() < n; ++i) std::this_thread::sleep_for(10ms);
    return vehicle_->Reads() == n;
  }

  fs::path dir_, local_;
  std::shared_ptr<scriptedVehicle> vehicle_;
  testing::VirtualClock clock_;
  std::mutex mu_;
  std::vector<std::string> updates_;
};

// Wait(k) gives the delay of the loop's k-th wait, counted from 0, and Release lets the current
// one end. The test walks through waits 0 to 6: one after the load, four after failures, one after
// new content and one after unchanged content.
TEST_F(FetcherTest, FailingPullsRetryAt20Then40Then80SecondsCappedAtTheInterval) {
  writeFile(local_, "v1");
  // The file's age is measured on the virtual clock, so its time is set to that clock's present.
  // With age 0 the first wait is the full 100 s.
  setModTime(local_, clock_.now);
  auto f = fetcher(100s);
  auto v = Sync(f->Initial());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "v1");
  EXPECT_EQ(f->UpdatedAt(), modTime(local_));
  EXPECT_EQ(vehicle_->Reads(), 0u) << "a fresh local copy needs no download";

  // Fresh content: the first pull comes when it is interval old. Then the source fails, and a parse failure
  // counts as one too.
  EXPECT_EQ(clock_.Wait(0), std::optional<nanoseconds>(100s));
  // The delay doubles from 20 s; the fourth step would be 160 s and is held at the interval of 100
  // s.
  std::vector<nanoseconds> want = {20s, 40s, 80s, 100s};
  vehicle_->Answer(Fail("connection refused"));
  for (size_t i = 0; i < want.size(); ++i) {
    // From the third failure on the download itself succeeds and the parser rejects it. The delay
    // goes on to 80 s instead of starting again at 20 s, so both kinds of failure share one count.
    if (i == 2) vehicle_->Answer(std::string("bad"));
    clock_.Release();
    EXPECT_EQ(clock_.Wait(i + 1), std::optional<nanoseconds>(want[i])) << "after failure " << i + 1;
  }
  EXPECT_EQ(readFile(local_), "v1") << "failures leave the local copy";
  // A success brings the period back to the interval.
  vehicle_->Answer(std::string("v2"));
  clock_.Release();
  EXPECT_EQ(clock_.Wait(5), std::optional<nanoseconds>(100s));
  // Initial reports the loaded content through the callback too, which is why v1 comes first. The
  // four failures in between added nothing.
  EXPECT_EQ(updates(), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(readFile(local_), "v2");
  EXPECT_EQ(f->UpdatedAt(), clock_.Now());

  // The same content again: no parse, no callback, the time moves on and the local file is touched.
  clock_.Release();
  EXPECT_EQ(clock_.Wait(6), std::optional<nanoseconds>(100s));
  EXPECT_EQ(updates().size(), 2u);
  // The one write is that of v2. Unchanged content gets its new file time without going through
  // the vehicle's Write.
  EXPECT_EQ(vehicle_->Writes(), 1);
  EXPECT_EQ(modTime(local_), clock_.Now());

  // Close ends the loop at its wait.
  f->Close();
  // Ends wait 6, the one pending when Close was called. A loop still alive would pull and then
  // begin an eighth wait, so the count staying at 7 after the pause shows that it stopped.
  clock_.Release();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock_.Count(), 7u);
}

TEST_F(FetcherTest, ALocalCopyOlderThanTheIntervalIsRefreshedAtOnceTwice) {
  logLines logs;
  writeFile(local_, "old");
  // With an age of 3 h and an interval of 1 h, the time left is 1 h - 3 h = -2 h, so the copy is
  // overdue when it is loaded.
  setModTime(local_, clock_.now - 3h);
  vehicle_->Answer(std::string("new"));
  auto f = fetcher(1h);
  auto v = Sync(f->Initial());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "old");
  EXPECT_TRUE(logs.Has("[Provider] sub not updated for a long time, force refresh"));
  // The forced pull, then the timer whose delay was taken before it (negative: at once).
  ASSERT_TRUE(reads(2));
  auto first = clock_.Wait(0);
  ASSERT_TRUE(first);
  EXPECT_LE(first->count(), 0);
  EXPECT_EQ(clock_.Wait(1), std::optional<nanoseconds>(1h));
  EXPECT_EQ(updates(), (std::vector<std::string>{"old", "new"}));
  EXPECT_TRUE(logs.Has("[Provider] sub's content update"));
  EXPECT_TRUE(logs.Has("[Provider] sub's content doesn't change"));
}

// An interval of 0 means no pull loop: after the load, content changes only through Update or
// SideUpdate.
TEST_F(FetcherTest, NoIntervalLoadsOnceAndChangesOnlyWhenAsked) {
  vehicle_->Answer(std::string("first"));
  auto f = fetcher(0s);
  auto v = Sync(f->Initial());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "first");
  EXPECT_EQ(readFile(local_), "first") << "a download is kept as the local copy";
  // Gives a loop, if there were one, the time to register a wait or read the vehicle before both
  // counts are checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock_.Count(), 0u);
  EXPECT_EQ(vehicle_->Reads(), 1u);

  vehicle_->Answer(std::string("bad"));
  // Update hands the parse error to its caller, and the rejected content reaches neither the local
  // file nor the callback.
  auto bad = Sync(f->Update());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse failed");
  EXPECT_EQ(readFile(local_), "first");

  // SideUpdate takes content from the caller instead of the vehicle, yet parses, stores and
  // reports it like a download. The length 6 leaves out the literal's closing zero byte.
  auto pushed = Sync(f->SideUpdate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pushed"), 6)));
  ASSERT_TRUE(pushed);
  EXPECT_FALSE(pushed->Same);
  EXPECT_EQ(pushed->Value, "pushed");
  EXPECT_EQ(readFile(local_), "pushed");
  EXPECT_EQ(updates(), (std::vector<std::string>{"first", "pushed"}));
}

// A bundle entry of fixed content.
class bundleEntry final : public BundleEntry {
 public:
  bundleEntry(std::string content, std::optional<TimePoint> t) : content_(std::move(content)), t_(t) {}
  Result<std::vector<uint8_t>> ReadAll() override { return std::vector<uint8_t>(content_.begin(), content_.end()); }
  std::optional<TimePoint> ModTime() const override { return t_; }

 private:
  std::string content_;
  std::optional<TimePoint> t_;
};

TEST_F(FetcherTest, WithoutALocalCopyTheBundleCopyIsTakenAndWritten) {
  logLines logs;
  // The entry's own time counts as the update time, not the moment it is written to disk. At 10
  // min old with an interval of 1 h, the first wait is 60 - 10 = 50 min.
  const auto bundled = clock_.now - 10min;
  auto f = fetcher(1h, [bundled]() -> Result<std::unique_ptr<BundleEntry>> {
    return std::make_unique<bundleEntry>("bundled", bundled);
  });
  auto v = Sync(f->Initial());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "bundled");
  EXPECT_EQ(readFile(local_), "bundled");
  EXPECT_EQ(f->UpdatedAt(), bundled);
  EXPECT_TRUE(logs.Has("[Provider] sub extract successful from bundle file"));
  EXPECT_EQ(clock_.Wait(0), std::optional<nanoseconds>(50min));
  EXPECT_EQ(vehicle_->Reads(), 0u);
}

// Initial tries the local copy, then the bundle, then the download. The bundle's error is only
// logged, and the good download replaces the broken local file.
TEST_F(FetcherTest, ABrokenLocalCopyAndBundleFallBackToTheDownload) {
  logLines logs;
  writeFile(local_, "bad");
  vehicle_->Answer(std::string("downloaded"));
  auto f = fetcher(0s, []() -> Result<std::unique_ptr<BundleEntry>> { return Fail("no such entry"); });
  auto v = Sync(f->Initial());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "downloaded");
  EXPECT_TRUE(logs.Has("[Provider] sub read bundle file error: no such entry"));
  EXPECT_EQ(readFile(local_), "downloaded");

  // All three failing: the download's error, and the loop still starts.
  fs::remove(local_);
  // This vehicle keeps its default failing answer, and with the file removed and no bundle given,
  // nothing is left to load from. The first fetcher has interval 0 and made no waits, so wait 0 on
  // the shared clock belongs to this one.
  auto failing = std::make_shared<scriptedVehicle>(local_.string());
  auto g = NewFetcher<std::string>("dead", 1h, failing, nullptr, parse, nullptr, clock_.Get<Clock>());
  auto e = Sync(g->Initial());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "unreachable");
  auto first = clock_.Wait(0);
  ASSERT_TRUE(first);
  EXPECT_LE(first->count(), 0) << "nothing loaded yet: the retry comes at once";
  // No Release is needed in between, since a delay of zero or less does not hold the loop. A first
  // failure gives 20 s; the 40 s here shows that the failed download in Initial was already
  // counted as one.
  EXPECT_EQ(clock_.Wait(1), std::optional<nanoseconds>(40s));
}

// A download that only ends with its context.
class hangingVehicle final : public constant::provider::Vehicle {
 public:
  explicit hangingVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  Task<Result<VehicleRead>> Read(ContextPtr ctx, HashType) override {
    // Set before the wait, so the test knows that the download is under way when it calls Close.
    started.store(true);
    co_await ctx->Wait();
    co_return Fail(ctx->Err());
  }
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return "http://provider.test/slow"; }
  Error Write(std::span<const uint8_t>) override { return Error("unexpected write"); }
  std::atomic<bool> started{false};

 private:
  std::string path_;
};

TEST_F(FetcherTest, CloseCancelsADownloadInProgress) {
  auto v = std::make_shared<hangingVehicle>((dir_ / "slow.yaml").string());
  auto f = NewFetcher<std::string>("slow", 1h, v, nullptr, parse, nullptr, clock_.Get<Clock>());
  // Sync blocks until Initial ends, so it runs on a thread of its own and leaves the test thread
  // free to close the fetcher.
  auto pending = std::async(std::launch::async, [&f] { return Sync(f->Initial()); });
  for (int i = 0; i < 300 && !v->started.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(v->started.load());
  // Shows that the load really hangs; without this, a load that ended by itself could pass for one
  // that Close had ended.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  f->Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock_.Count(), 0u) << "a closed fetcher starts no pull loop wait";
}

// No clock is passed, so this test runs in real time. Initial delivers "a" as the first entry of
// seen, and the reload after the write must be the second.
TEST(FileFetcher, ReloadsAfterTheFileSettlesAndNeverWritesIt) {
  const fs::path dir = fs::temp_directory_path() / ("fetcher-file-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path p = dir / "rules.txt";
  writeFile(p, "a");
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
  auto f = NewFetcher<std::string>("local", 1h, NewFileVehicle(p.string()), nullptr, parse,
                                   [&](const std::string& v) {
                                     std::lock_guard lk(mu);
                                     seen.emplace_back(v, std::chrono::steady_clock::now());
                                   });
  ASSERT_TRUE(Sync(f->Initial()));
  EXPECT_EQ(f->VehicleType(), VehicleType::File);
  EXPECT_EQ(f->Vehicle()->Url(), "file://" + p.string());

  auto seenCount = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  // Taken before the write, so the measured span covers the write and the whole quiet period.
  const auto written = std::chrono::steady_clock::now();
  writeFile(p, "b");
  for (int i = 0; i < 300 && seenCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seenCount(), 2u);
  EXPECT_EQ(seen[1].first, "b");
  EXPECT_GE(seen[1].second - written, 100ms) << "the reload waits for the quiet period";

  // Its own updates never write the file; a push does.
  const auto before = modTime(p);
  // Moves real time on, so that a rewrite by the update would show as a different modification
  // time.
  std::this_thread::sleep_for(20ms);
  auto same = Sync(f->Update());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Same);
  EXPECT_EQ(modTime(p), before);
  auto pushed = Sync(f->SideUpdate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("c"), 1)));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(readFile(p), "c");

  f->Close();
  writeFile(p, "d");
  // Three times the 100 ms checked above, so a watcher still running would have had time to
  // deliver "d".
  std::this_thread::sleep_for(300ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.back().first, "c") << "a closed fetcher watches no more";
  fs::remove_all(dir);
}

}  // namespace
// Reading and parsing a provider's file takes a thread of the blocking pool, never one of the kernel's io
// threads: with more slow loads at once than the io pool has threads, a trivial task still runs.
TEST(FileFetcher, SlowLoadsLeaveTheIoThreadsFree) {
  const fs::path dir = fs::temp_directory_path() / ("fetcher-slow-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // One load more than the larger of 2 and the CPU count: 4 CPUs give 5 loads, a single CPU gives
  // 3.
  const unsigned n = std::max(2u, runtime::NumCPU()) + 1;
  std::atomic<int> parsing{0};
  auto slowParse = [&](std::span<const uint8_t> b) -> Result<std::string> {
    // Counted before the sleep, so the test can tell that a parse is holding its thread.
    parsing.fetch_add(1);
    std::this_thread::sleep_for(1500ms);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // Each running load uses its fetcher, so the fetchers are held by pointer: the vector may grow
  // and move the pointers while the objects stay in place.
  std::vector<std::unique_ptr<Fetcher<std::string>>> fetchers;
  std::vector<std::future<Result<std::string>>> loads;
  for (unsigned i = 0; i < n; ++i) {
    const fs::path p = dir / ("p" + std::to_string(i) + ".yaml");
    writeFile(p, "content " + std::to_string(i));
    fetchers.push_back(NewFetcher<std::string>("p" + std::to_string(i), 1h, NewFileVehicle(p.string()), nullptr,
                                               slowParse, nullptr));
    loads.push_back(boost::asio::co_spawn(runtime::Strand(), fetchers.back()->Initial(), boost::asio::use_future));
  }
  for (int i = 0; i < 500 && parsing.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(parsing.load(), 0);
  // Needs nothing but a free io thread, so its finishing in time shows that the sleeping parsers
  // do not hold them all.
  auto trivial = boost::asio::co_spawn(runtime::Strand(), []() -> Task<int> { co_return 7; }, boost::asio::use_future);
  ASSERT_EQ(trivial.wait_for(3s), std::future_status::ready) << "the io threads are held";
  for (unsigned i = 0; i < n; ++i) {
    ASSERT_EQ(loads[i].wait_for(120s), std::future_status::ready);
    auto r = loads[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "content " + std::to_string(i));
  }
  for (auto& f : fetchers) f->Close();
  fs::remove_all(dir);
}

}  // namespace korvel::resource
