// The tunnel's UDP path with a scripted outbound: queueing during a slow dial, order, drops and replies.
#include <gtest/gtest.h>

#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/base.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/nat/nat.h"
#include "korvel/tunnel/internal.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::await;

// A packet from one client; counts its drops and records the replies it is given.
struct packetLog {
  std::atomic<int> drops{0};
  std::mutex mu;
  std::vector<std::pair<std::string, HostPort>> replies;
};

class fakePacket final : public constant::UDPPacket {
 public:
  fakePacket(std::string data, HostPort from, std::shared_ptr<packetLog> log)
      : data_(std::move(data)), from_(std::move(from)), log_(std::move(log)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_)); }
  void Drop() override {
    if (!dropped_.exchange(true)) ++log_->drops;
  }
  HostPort LocalAddr() const override { return from_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    std::lock_guard lk(log_->mu);
    log_->replies.emplace_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()), addr);
    co_return b.size();
  }

 private:
  std::string data_;
  HostPort from_;
  std::shared_ptr<packetLog> log_;
  std::atomic<bool> dropped_{false};
};

// Opens real UDP sockets, but only once the test opens the gate.
class gatedOutbound final : public outbound::Base {
 public:
  gatedOutbound() : Base(testing::baseOption("GATED", constant::AdapterType::Socks5, true)) {}
  Chan<int> gate{0};
  std::atomic<int> dials{0};
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, MetadataPtr) override {
    ++dials;
    auto g = gate;
    (void)co_await g.Recv();
    auto pc = net::ListenUDP(*HostPort::Parse("127.0.0.1:0"));
    if (!pc) co_return Fail(pc.error());
    co_return outbound::newPacketConn(*pc, *this, [](ContextPtr, MetadataPtr) -> Task<Error> { co_return Error(); });
  }
  Task<Error> ResolveUDP(ContextPtr, MetadataPtr) override { co_return Error(); }
};

class UDPPath : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<gatedOutbound>();
    UpdateProxies({{"GATED", adapter::NewProxy(out_)}}, {});
    UpdateRules({std::make_shared<testing::fixedRule>(constant::RuleType::MATCH, "", "GATED")}, {}, {});
    OnRunning();
    server_ = *net::ListenUDP(*HostPort::Parse("127.0.0.1:0"));
  }
  void TearDown() override {
    // Ends the flows the test opened: a closed tracker ends its reply task, which removes the entry.
    statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
      t->Close();
      return true;
    });
    auto nat = std::dynamic_pointer_cast<nat::Table>(Tunnel()->NatTable());
    for (int i = 0; i < 400 && nat->Size() > 0; ++i) std::this_thread::sleep_for(5ms);
    server_->Close();
    UpdateRules({}, {}, {});
    UpdateProxies({}, {});
    OnSuspend();
  }

  MetadataPtr meta(uint16_t srcPort) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = IP::V4(127, 0, 0, 1);
    m->SrcPort = srcPort;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = server_->LocalAddr().Port();
    return m;
  }

  // Waits until the workers hold nothing (the worker took the last packet).
  static void waitTaken() {
    for (int i = 0; i < 2000 && udpWorkerBacklog() > 0; ++i) std::this_thread::sleep_for(1ms);
  }

  std::optional<std::pair<std::string, HostPort>> receive(std::chrono::milliseconds limit) {
    server_->SetReadDeadline(net::Clock::now() + limit);
    std::vector<std::byte> b(2048);
    auto r = await(server_->ReadFrom(b));
    if (!r) return std::nullopt;
    return std::pair{std::string(reinterpret_cast<const char*>(b.data()), r->first), r->second};
  }

  std::shared_ptr<gatedOutbound> out_;
  net::EnhancePacketConnPtr server_;
};

TEST_F(UDPPath, SlowDialQueuesOneSenderFullInOrder) {
  auto log = std::make_shared<packetLog>();
  HostPort client(IP::V4(127, 0, 0, 1), 40001);
  for (int i = 0; i <= int(kSenderQueue); ++i) {
    Tunnel()->HandleUDPPacket(std::make_shared<fakePacket>(std::to_string(i), client, log), meta(40001));
    waitTaken();
  }
  for (int i = 0; i < 1000 && log->drops.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(log->drops.load(), 1) << "the 129th packet finds the sender's queue full";
  EXPECT_EQ(out_->dials.load(), 1) << "one flow, one dial";
  ASSERT_TRUE(out_->gate.TrySend(1) || (std::this_thread::sleep_for(50ms), out_->gate.TrySend(1)));

  std::optional<HostPort> from;
  for (int i = 0; i < int(kSenderQueue); ++i) {
    auto got = receive(5s);
    ASSERT_TRUE(got) << "packet " << i;
    EXPECT_EQ(got->first, std::to_string(i));
    from = got->second;
  }
  EXPECT_FALSE(receive(200ms)) << "nothing beyond the queue";
  EXPECT_EQ(log->drops.load(), int(kSenderQueue) + 1) << "every packet is dropped exactly once";

  // A reply goes back through the client's latest packet, from the address the client sent to.
  std::string pong = "pong";
  ASSERT_TRUE(await(server_->WriteTo(std::as_bytes(std::span(pong)), *from)));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(log->mu);
      if (!log->replies.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lk(log->mu);
  ASSERT_EQ(log->replies.size(), 1u);
  EXPECT_EQ(log->replies[0].first, "pong");
  EXPECT_EQ(log->replies[0].second, HostPort(IP::V4(127, 0, 0, 1), server_->LocalAddr().Port()));
}

TEST_F(UDPPath, FullWorkerQueueDropsAtOnce) {
  // A flow's packets meet one worker; with its queue full the next one is dropped without waiting.
  auto log = std::make_shared<packetLog>();
  HostPort client(IP::V4(127, 0, 0, 1), 40002);
  int sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (; sent < 5000; ++sent)
    Tunnel()->HandleUDPPacket(std::make_shared<fakePacket>("x", client, log), meta(40002));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Everything beyond the two queues is dropped at once; nothing is lost uncounted.
  waitTaken();
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(log->drops.load(), sent - int(kSenderQueue) - int(kWorkerQueue));
  out_->gate.Close();
  for (int i = 0; i < 500 && log->drops.load() < sent; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log->drops.load(), sent);
  EXPECT_GE(udpWorkerCount(), 4u);
}

TEST_F(UDPPath, FailedDialDropsQueuedAndRemovesTheEntry) {
  auto log = std::make_shared<packetLog>();
  HostPort client(IP::V4(127, 0, 0, 1), 40003);
  UpdateRules({std::make_shared<testing::fixedRule>(constant::RuleType::MATCH, "", "MISSING")}, {}, {});
  for (int i = 0; i < 3; ++i) Tunnel()->HandleUDPPacket(std::make_shared<fakePacket>("x", client, log), meta(40003));
  for (int i = 0; i < 500 && log->drops.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log->drops.load(), 3);
  auto nat = std::dynamic_pointer_cast<nat::Table>(Tunnel()->NatTable());
  ASSERT_TRUE(nat);
  for (int i = 0; i < 500 && nat->GetOrCreate(client.String(), [] { return nullptr; }).second; ++i) {
    nat->Delete(client.String());  // the probe itself may have made one
    std::this_thread::sleep_for(5ms);
  }
}

TEST(NatTable, EntriesAndLocalConns) {
  auto t = nat::New();
  int made = 0;
  auto maker = [&made]() -> constant::PacketSenderPtr {
    ++made;
    return nullptr;
  };
  EXPECT_FALSE(t->GetOrCreate("k", maker).second);
  EXPECT_TRUE(t->GetOrCreate("k", maker).second);
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(t->AddForLocalConn("none", "r", nullptr));
  EXPECT_EQ(t->GetOrCreateLockForLocalConn("none", "r").first, nullptr);
  auto pc = *net::ListenUDP(*HostPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(t->AddForLocalConn("k", "r", pc));
  EXPECT_EQ(t->GetForLocalConn("k", "r"), pc);
  int seen = 0;
  t->RangeForLocalConn("k", [&](const std::string&, const net::PacketConnPtr&) { return ++seen, true; });
  EXPECT_EQ(seen, 1);
  auto [l1, had1] = t->GetOrCreateLockForLocalConn("k", "a");
  auto [l2, had2] = t->GetOrCreateLockForLocalConn("k", "a");
  EXPECT_FALSE(had1);
  EXPECT_TRUE(had2);
  EXPECT_EQ(l1, l2);
  t->DeleteForLocalConn("k", "r");
  EXPECT_EQ(t->GetForLocalConn("k", "r"), nullptr);
  t->Delete("k");
  EXPECT_FALSE(t->GetOrCreate("k", maker).second);
  pc->Close();
}

}  // namespace
}  // namespace korvel::tunnel
