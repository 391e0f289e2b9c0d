/*
 * Checks how traffic trackers feed byte counts into a statistics manager, and what the manager
 * lists, totals and serializes. A fake connection with a fixed chain is wrapped by NewTCPTracker,
 * bytes are moved through the wrapper, and the tracker's own counters are compared with the
 * manager's totals. Tests build a local Manager so that counts start at zero, except the last one,
 * which uses the shared DefaultManager and waits for it to tick.
 */
#include "korvel/tunnel/statistic/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "korvel/common/base/runtime.h"

namespace korvel::statistic {
namespace {

namespace asio = boost::asio;
using net::Task;

// Starts the awaitable on the runtime's strand and blocks the calling thread until it is done, so
// a plain test body can use coroutine code. An exception thrown in the coroutine comes out of
// get().
template <class T>
T await(asio::awaitable<T> a) {
  return asio::co_spawn(runtime::Strand(), std::move(a), asio::use_future).get();
}

// Reads give `readSize` bytes each, writes take everything; the chain is what the test says.
class chainConn final : public constant::Conn {
 public:
  chainConn(constant::Chain chain, constant::Chain providers = {""})
      : chain_(std::move(chain)), providers_(std::move(providers)) {}
  size_t readSize = 100;
  bool closed = false;
  // Leaves the buffer untouched, since only the count matters here: a 1000-byte buffer gives
  // min(100, 1000) = 100.
  Task<Result<size_t>> Read(std::span<std::byte> b) override { co_return std::min(readSize, b.size()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override {
    closed = true;
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return providers_; }

 private:
  constant::Chain chain_, providers_;
};

constant::MetadataPtr meta() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.test";
  m->DstPort = 443;
  return m;
}

// Writes 1000 bytes and reads 100 through a tracker.
void moveBytes(const std::shared_ptr<constant::Conn>& t) {
  std::vector<std::byte> b(1000);
  ASSERT_TRUE(await(t->Write(b)));
  ASSERT_TRUE(await(t->Read(b)));
}

// TotalTraffic(true) covers the proxied part only. "DIRECT" followed by "group" stays out of it
// while "node" followed by "group" is in, so position decides; an empty chain counts as proxied.
TEST(Manager, ProxiedTrafficIsToldByTheChainsFirstElement) {
  struct row {
    constant::Chain chain;
    bool proxied;
  };
  for (auto& r : std::vector<row>{{{"DIRECT"}, false}, {{"node", "group"}, true}, {{}, true}, {{"DIRECT", "group"}, false}}) {
    // A fresh manager for each row, or the totals of earlier rows would add up.
    Manager m;
    auto t = NewTCPTracker(std::make_shared<chainConn>(r.chain), m, meta(), nullptr, 0, 0, true);
    moveBytes(t);
    EXPECT_EQ(m.TotalTraffic(false), std::make_pair(int64_t{1000}, int64_t{100})) << r.chain.String();
    EXPECT_EQ(m.TotalTraffic(true), r.proxied ? std::make_pair(int64_t{1000}, int64_t{100}) : std::make_pair(int64_t{0}, int64_t{0}))
        << r.chain.String();
    auto info = AsTracker(t)->Info();
    EXPECT_EQ(info->UploadTotal.load(), 1000);
    EXPECT_EQ(info->DownloadTotal.load(), 100);
    t->Close();
  }
}

TEST(Manager, UncountedTrackerIsListedWhileTotalsStayStill) {
  Manager m;
  // The last argument keeps the tracker out of the manager's totals; its own counters still run.
  auto t = NewTCPTracker(std::make_shared<chainConn>(constant::Chain{"node"}), m, meta(), nullptr, 0, 0, false);
  moveBytes(t);
  auto s = m.Snapshot();
  ASSERT_EQ(s.Connections.size(), 1u);
  EXPECT_EQ(s.Connections[0]->UploadTotal.load(), 1000);
  EXPECT_EQ(s.UploadTotal, 0);
  EXPECT_EQ(m.TotalTraffic(true), std::make_pair(int64_t{0}, int64_t{0}));
  t->Close();
}

TEST(Manager, JoinHookSeesTheInitialUploadBeforeTheTableDoes) {
  Manager m;
  std::string seenJSON;
  // Starts as true so that a hook that never ran fails the check below.
  bool listedAtHook = true;
  SetConnectionJoinHook([&](const TrackerPtr& t) {
    seenJSON = boost::json::serialize(t->Info()->MarshalJSON());
    listedAtHook = m.Get(t->ID()) != nullptr;
  });
  auto conn = std::make_shared<chainConn>(constant::Chain{"DIRECT"});
  auto t = NewTCPTracker(conn, m, meta(), nullptr, 517, 0, true);
  // The hook is global and captures this test's locals by reference, so it is cleared as soon as
  // it has run.
  SetConnectionJoinHook(nullptr);
  EXPECT_FALSE(listedAtHook);
  auto j = boost::json::parse(seenJSON).as_object();
  EXPECT_EQ(j.at("upload").as_int64(), 517);
  EXPECT_EQ(j.at("chains"), boost::json::parse(R"(["DIRECT"])"));
  EXPECT_EQ(j.at("providerChains"), boost::json::parse(R"([""])"));
  EXPECT_EQ(j.at("rule").as_string(), "");
  EXPECT_EQ(j.at("metadata").as_object().at("host").as_string(), "example.test");
  EXPECT_EQ(j.at("id").as_string().size(), 36u);
  // No byte has moved yet, so the total comes from the initial upload alone.
  EXPECT_EQ(m.Total().first, 517);

  auto tr = AsTracker(t);
  EXPECT_EQ(m.Get(tr->ID()), tr);
  // An Error tests as true when it holds a failure; EXPECT_FALSE means the close went well.
  EXPECT_FALSE(t->Close());
  EXPECT_TRUE(conn->closed);
  EXPECT_EQ(m.Get(tr->ID()), nullptr);
  EXPECT_TRUE(m.Snapshot().Connections.empty());
}

TEST(Manager, EmptySnapshotResetAndTick) {
  Manager m;
  auto s = boost::json::serialize(m.Snapshot().MarshalJSON());
  EXPECT_EQ(s, R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  // The order matters: the JSON above was taken before any call to Memory() and shows 0, while a
  // snapshot taken after the call carries a figure.
  EXPECT_GT(m.Memory(), 0u);
  EXPECT_GT(m.Snapshot().Memory, 0u);

  m.PushUploaded("node", 10);
  m.PushDownloaded("DIRECT", 20);
  // Called by hand to avoid waiting for a clock. The tick turns the bytes pushed so far into the
  // current rate: 10 up through "node" and 20 down through "DIRECT".
  m.tick();
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{10}, int64_t{20}));
  EXPECT_EQ(m.NowTraffic(true), std::make_pair(int64_t{10}, int64_t{0}));
  m.ResetStatistic();
  EXPECT_EQ(m.NowTraffic(false), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(m.TotalTraffic(false), std::make_pair(int64_t{0}, int64_t{0}));
  m.tick();
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(Manager, DefaultManagerTicksEverySecond) {
  auto& m = DefaultManager();
  m.PushUploaded("node", 5);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Nothing here calls tick(), so the 5 can only show up if this manager ticks by itself. The
  // deadline turns a missing tick into a failure, not a hang.
  while (m.Now().first != 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(m.Now().first, 5);
}

}  // namespace
}  // namespace korvel::statistic
