// Traffic and connection actions in process, over connections tracked by the kernel's statistics.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "core/host/traffic.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/korvel/common/net/sync.h"

namespace tarvolen::core {
namespace {

using korvel::testing::Sync;
namespace constant = korvel::constant;
namespace statistic = korvel::statistic;
namespace json = boost::json;

// An outbound connection that takes every write, reads 100 bytes at a time and may fail to close.
class countedConn final : public constant::Conn {
 public:
  countedConn(constant::Chain chain, bool failClose) : chain_(std::move(chain)), failClose_(failClose) {}
  // Lets a test see that the close got through the tracker to this connection.
  bool closed = false;
  // Reports a count without filling the buffer, as only the number of bytes matters here: a
  // 1000-byte buffer yields 100.
  korvel::net::Task<korvel::Result<size_t>> Read(std::span<std::byte> b) override { co_return std::min<size_t>(100, b.size()); }
  korvel::net::Task<korvel::Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  korvel::Error Close() override {
    // Set even when the close is about to report failure, so a test can tell a failed close from
    // one never tried.
    closed = true;
    return failClose_ ? korvel::Error("close failed") : korvel::Error();
  }
  korvel::HostPort LocalAddr() const override { return {}; }
  korvel::HostPort RemoteAddr() const override { return {}; }
  korvel::Error SetReadDeadline(korvel::net::Deadline) override { return {}; }
  korvel::Error SetWriteDeadline(korvel::net::Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {""}; }

 private:
  constant::Chain chain_;
  bool failClose_;
};

// The same connection from two sides: raw for looking at the closed flag, conn as the tracker that
// counts its bytes, and the id under which the manager lists it.
struct Tracked {
  std::shared_ptr<countedConn> raw;
  std::shared_ptr<constant::Conn> conn;
  std::string id;
};

// Makes a tracked connection and moves a fixed amount through it, 1000 bytes up and 100 down, so
// the expected totals are multiples of these.
Tracked track(constant::Chain chain, bool failClose = false) {
  auto raw = std::make_shared<countedConn>(std::move(chain), failClose);
  auto meta = std::make_shared<constant::Metadata>();
  meta->Host = "example.test";
  meta->DstPort = 443;
  auto conn = statistic::NewTCPTracker(raw, statistic::DefaultManager(), meta, nullptr, 0, 0, true);
  std::vector<std::byte> b(1000);
  EXPECT_TRUE(Sync(conn->Write(b)));
  EXPECT_TRUE(Sync(conn->Read(b)));
  return {raw, conn, statistic::AsTracker(conn)->ID()};
}

json::object parsedObject(const std::string& text) { return json::parse(text).as_object(); }

TEST(Traffic, FiguresOfAllAndOfProxiedTrafficThenZerosAfterReset) {
  // The manager is shared by the process, so the totals start from zero whatever ran before.
  handleResetTraffic();
  auto direct = track({"DIRECT"});
  auto proxied = track({"node", "group"});
  // Without the filter both connections count, 2 x 100 down and 2 x 1000 up; with it the one whose
  // chain is DIRECT is left out, which halves both figures.
  EXPECT_EQ(handleGetTotalTraffic(false), R"({"down":200,"up":2000})");
  EXPECT_EQ(handleGetTotalTraffic(true), R"({"down":100,"up":1000})");
  auto snap = parsedObject(handleGetTrafficSnapshot(true));
  EXPECT_EQ(snap.at("total"), parsedObject(R"({"down":100,"up":1000})"));
  EXPECT_TRUE(snap.at("current").at("down").is_int64());

  auto listed = parsedObject(handleGetConnections());
  ASSERT_TRUE(listed.at("connections").is_array());
  std::set<std::string> ids;
  // Looks for the ids in a set, since the order of the list is not part of the check.
  for (const auto& c : listed.at("connections").as_array()) ids.insert(std::string(c.at("id").as_string()));
  EXPECT_TRUE(ids.count(direct.id) && ids.count(proxied.id));

  EXPECT_TRUE(handleResetTraffic());
  EXPECT_EQ(parsedObject(handleGetTrafficSnapshot(false)).at("total"), parsedObject(R"({"down":0,"up":0})"));
  EXPECT_EQ(handleGetTraffic(false), R"({"down":0,"up":0})");
  // Empties the shared manager, so these connections do not appear in the next test's list.
  handleCloseConnections();
}

TEST(Traffic, ClosingOneAndAllEvenWhenACloseFails) {
  auto a = track({"DIRECT"});
  auto failing = track({"node"}, true);
  auto c = track({"DIRECT"});
  // An id that matches no connection gives false and closes nothing.
  EXPECT_FALSE(handleCloseConnection("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(handleCloseConnection(a.id));
  EXPECT_TRUE(a.raw->closed);
  EXPECT_EQ(statistic::DefaultManager().Get(a.id), nullptr);

  // Succeeds although one connection reports an error on closing, and that error does not stop the
  // rest from being closed.
  EXPECT_TRUE(handleCloseConnections());
  EXPECT_TRUE(failing.raw->closed);
  EXPECT_TRUE(c.raw->closed);
  // With no connections left the field is JSON null, not an empty array, so a reader must check
  // before iterating.
  EXPECT_EQ(parsedObject(handleGetConnections()).at("connections"), nullptr);
}

}  // namespace
}  // namespace tarvolen::core
