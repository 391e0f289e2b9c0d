// The reliable control channel, the multiplexer and the TCP framing over in-memory packet I/O and pipes.
#include <gtest/gtest.h>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/openvpn/channel.h"
#include "korvel/transport/openvpn/tls_crypt.h"
#include "tests/support/await.h"

namespace korvel::openvpn {
namespace {

using testsupport::await;

// Packets written by the client land in `sent`; packets the test puts in `toClient` are read by it.
class MemoryIO final : public PacketIO {
 public:
  Chan<Packet> toClient{64};
  Chan<Packet> sent{64};

  Error Close() override {
    toClient.Close();
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  net::Task<Result<Packet>> ReadPacket(ContextPtr) override {
    auto p = co_await toClient.Recv();
    if (!p) co_return Fail(ErrNetClosing());
    co_return std::move(*p);
  }
  net::Task<Error> WritePacket(ContextPtr, std::span<const uint8_t> p) override {
    (void)co_await sent.Send(Packet(p.begin(), p.end()));
    co_return Error();
  }
};

const SessionID kClient{1, 1, 1, 1, 1, 1, 1, 1};
const SessionID kServer{2, 2, 2, 2, 2, 2, 2, 2};
const SessionID kStranger{3, 3, 3, 3, 3, 3, 3, 3};

struct Fixture {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<ControlChannel> ch = std::make_shared<ControlChannel>(io, nullptr, kClient);
  ContextPtr ctx = Context::Background();

  void fromServer(Opcode op, uint32_t id, std::string_view payload = "", std::vector<uint32_t> acks = {},
                  SessionID sender = kServer, SessionID ackSession = kClient, uint8_t key = 0) {
    ControlPacket p{.Opcode = op,
                    .KeyID = key,
                    .LocalSession = sender,
                    .AckIDs = std::move(acks),
                    .AckRemoteSession = ackSession,
                    .MessageID = id,
                    .Payload = Packet(payload.begin(), payload.end())};
    ASSERT_TRUE(io->toClient.TrySend(*p.Encode(nullptr, 0, 0)));
  }
  ControlPacket sentPacket() {
    auto p = io->sent.TryRecv();
    EXPECT_TRUE(p) << "nothing sent";
    if (!p) return {};
    return DecodeControlPacket(nullptr, *p)->Packet;
  }
  Result<ControlPacket> read() {
    return await(WithTimeout(ch->Read(ctx), std::chrono::seconds(20)));
  }
};

TEST(OpenVPNControlChannel, DeliversOnceAndInOrder) {
  Fixture f;
  f.fromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0);
  auto m = f.read();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Opcode, Opcode::P_CONTROL_HARD_RESET_SERVER_V2);
  EXPECT_EQ(f.ch->RemoteSessionID(), kServer);
  EXPECT_FALSE(f.io->sent.TryRecv());  // acknowledged later, by the caller

  // The same message again: dropped, acknowledged at once; then the next one is delivered.
  f.fromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0);
  f.fromServer(Opcode::P_CONTROL_V1, 3, "c");
  f.fromServer(Opcode::P_CONTROL_V1, 2, "b");
  f.fromServer(Opcode::P_CONTROL_V1, 1, "a");
  for (std::string want : {"a", "b", "c"}) {
    m = f.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->Payload.begin(), m->Payload.end()), want);
  }
  auto ack = f.sentPacket();
  EXPECT_EQ(ack.Opcode, Opcode::P_ACK_V1);
  EXPECT_EQ(ack.AckIDs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(ack.AckRemoteSession, kServer);
  EXPECT_EQ(f.sentPacket().AckIDs, (std::vector<uint32_t>{3}));
  EXPECT_EQ(f.sentPacket().AckIDs, (std::vector<uint32_t>{2}));
  EXPECT_FALSE(f.io->sent.TryRecv());
  // Message 1 came in order: its id waits for the next packet out.
  ASSERT_FALSE(await(f.ch->SendAck(f.ctx)));
  EXPECT_EQ(f.sentPacket().AckIDs, (std::vector<uint32_t>{1}));
  ASSERT_FALSE(await(f.ch->SendAck(f.ctx)));
  EXPECT_FALSE(f.io->sent.TryRecv());  // nothing left to acknowledge
}

TEST(OpenVPNControlChannel, AcknowledgementsAndForeignSenders) {
  Fixture f;
  auto id = await(f.ch->SendReset(f.ctx));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0u);
  auto reset = f.sentPacket();
  EXPECT_EQ(reset.Opcode, Opcode::P_CONTROL_HARD_RESET_CLIENT_V2);
  EXPECT_EQ(reset.LocalSession, kClient);
  ASSERT_TRUE(await(f.ch->Send(f.ctx, Opcode::P_CONTROL_V1, std::vector<uint8_t>{7})));
  f.sentPacket();
  EXPECT_EQ(f.ch->PendingMessages(), 2u);

  // A packet bearing the client's own id does not name the server.
  f.fromServer(Opcode::P_ACK_V1, 0, "", {5}, kClient);
  // An ack for another session's ids counts for nothing.
  f.fromServer(Opcode::P_ACK_V1, 0, "", {0, 1}, kServer, kStranger);
  f.fromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0, "", {0});
  auto m = f.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(f.ch->RemoteSessionID(), kServer);
  EXPECT_EQ(f.ch->PendingMessages(), 1u);

  // Once the server is known, another sender can neither cancel retransmissions nor inject messages.
  f.fromServer(Opcode::P_ACK_V1, 0, "", {1}, kStranger);
  f.fromServer(Opcode::P_CONTROL_V1, 1, "forged", {}, kStranger);
  f.fromServer(Opcode::P_ACK_V1, 0, "", {1});
  f.fromServer(Opcode::P_CONTROL_V1, 1, "real");
  m = f.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->Payload.begin(), m->Payload.end()), "real");
  EXPECT_EQ(f.ch->PendingMessages(), 0u);
  EXPECT_FALSE(f.io->sent.TryRecv());  // the stranger's message was not acknowledged

  // Retransmission carries the waiting acknowledgements.
  ASSERT_TRUE(await(f.ch->Send(f.ctx, Opcode::P_CONTROL_V1, std::vector<uint8_t>{8})));
  auto first = f.sentPacket();
  EXPECT_EQ(first.AckIDs, (std::vector<uint32_t>{0, 1}));
  f.fromServer(Opcode::P_CONTROL_V1, 2, "x");
  ASSERT_TRUE(f.read());
  ASSERT_FALSE(await(f.ch->RetransmitPending(f.ctx)));
  auto again = f.sentPacket();
  EXPECT_EQ(again.MessageID, first.MessageID);
  EXPECT_EQ(again.AckIDs, (std::vector<uint32_t>{2}));

  auto bad = await(f.ch->Send(f.ctx, Opcode::P_ACK_V1, {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "opcode P_ACK_V1 cannot carry a reliable message");
}

// Each key id is a reliable layer of its own: a soft reset opens the next one at message id 0, its acks and
// retransmissions stay apart from the first key's, and a key not in use takes nothing.
TEST(OpenVPNControlChannel, EachKeyCountsItsOwnMessages) {
  Fixture f;
  f.fromServer(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0);
  ASSERT_TRUE(f.read());
  f.fromServer(Opcode::P_CONTROL_V1, 1, "k0");
  ASSERT_TRUE(f.read());
  // Key 2 was never opened: its message is dropped unacknowledged; key 1's soft reset opens it at id 0.
  f.fromServer(Opcode::P_CONTROL_V1, 0, "stale", {}, kServer, kClient, 2);
  f.fromServer(Opcode::P_CONTROL_SOFT_RESET_V1, 0, "", {}, kServer, kClient, 1);
  auto m = f.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Opcode, Opcode::P_CONTROL_SOFT_RESET_V1);
  EXPECT_EQ(m->KeyID, 1);
  EXPECT_FALSE(f.io->sent.TryRecv());
  // Out of order within key 1, in order for key 0: each is sequenced by its own count.
  f.fromServer(Opcode::P_CONTROL_V1, 2, "b", {}, kServer, kClient, 1);
  f.fromServer(Opcode::P_CONTROL_V1, 1, "a", {}, kServer, kClient, 1);
  f.fromServer(Opcode::P_CONTROL_V1, 2, "k0 again");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    m = f.read();
    ASSERT_TRUE(m);
    got.push_back(std::to_string(m->KeyID) + ":" + std::string(m->Payload.begin(), m->Payload.end()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1:a", "1:b", "0:k0 again"}));
  // Key 1's early message 2 made every key's waiting ids go out at once, one packet per key.
  auto acksSent = [&] {
    std::vector<std::string> out;
    while (auto p = f.io->sent.TryRecv()) {
      auto d = DecodeControlPacket(nullptr, *p);
      if (!d) return out;
      std::string ids;
      for (uint32_t i : d->Packet.AckIDs) ids += " " + std::to_string(i);
      out.push_back(std::to_string(d->Packet.KeyID) + ":" + ids);
    }
    return out;
  };
  EXPECT_EQ(acksSent(), (std::vector<std::string>{"0: 0 1", "1: 0 2"}));
  ASSERT_FALSE(await(f.ch->SendAck(f.ctx)));
  EXPECT_EQ(acksSent(), (std::vector<std::string>{"0: 2", "1: 1"}));

  // Our messages on key 1 count from 0 and are cleared by key 1's acks only.
  auto id = await(f.ch->Send(f.ctx, Opcode::P_CONTROL_SOFT_RESET_V1, {}, 1));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0u);
  auto sent = f.sentPacket();
  EXPECT_EQ(sent.KeyID, 1);
  f.fromServer(Opcode::P_ACK_V1, 0, "", {0});
  f.fromServer(Opcode::P_CONTROL_V1, 3, "k0 more");
  ASSERT_TRUE(f.read());
  EXPECT_EQ(f.ch->PendingMessages(), 1u);
  f.fromServer(Opcode::P_ACK_V1, 0, "", {0}, kServer, kClient, 1);
  f.fromServer(Opcode::P_CONTROL_V1, 4, "k0 last");
  ASSERT_TRUE(f.read());
  EXPECT_EQ(f.ch->PendingMessages(), 0u);

  // A retired key sends nothing and takes nothing but a new soft reset.
  f.ch->RetireKey(1);
  auto refused = await(f.ch->Send(f.ctx, Opcode::P_CONTROL_V1, std::vector<uint8_t>{1}, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "openvpn control channel key 1 is not in use");
  f.fromServer(Opcode::P_CONTROL_V1, 3, "late", {}, kServer, kClient, 1);
  f.ch->BeginKey(3);
  f.fromServer(Opcode::P_CONTROL_V1, 0, "fresh", {}, kServer, kClient, 3);
  m = f.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->Payload.begin(), m->Payload.end()), "fresh");
}

TEST(OpenVPNControlChannel, WrappedPacketsCarryCountAndClock) {
  std::vector<uint8_t> key(256, 0x42);
  auto crypt = TLSCrypt::New(key, true);
  auto server = TLSCrypt::New(key, false);
  ASSERT_TRUE(crypt && server);
  auto io = std::make_shared<MemoryIO>();
  ControlChannel ch(io, &*crypt, kClient, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(77)); });
  ASSERT_TRUE(await(ch.SendReset(Context::Background())));
  ASSERT_TRUE(await(ch.SendReset(Context::Background())));
  for (uint32_t want : {1u, 2u}) {
    auto p = io->sent.TryRecv();
    ASSERT_TRUE(p);
    auto d = DecodeControlPacket(&*server, *p);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->PacketID, want);
    EXPECT_EQ(d->Time, 77u);
  }
}

TEST(OpenVPNControlConn, SmallReadBufferKeepsTheRest) {
  Fixture f;
  f.ch->SetRemoteSessionID(kServer);
  auto conn = std::make_shared<ControlConn>(f.ch);
  f.fromServer(Opcode::P_CONTROL_V1, 0, "");  // consumed, not a read
  f.fromServer(Opcode::P_CONTROL_V1, 1, "hello world");
  std::array<std::byte, 5> small{};
  auto n = await(conn->Read(small));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small.data()), *n), "hello");
  std::array<std::byte, 64> big{};
  n = await(conn->Read(big));  // nothing more queued: must come from the buffer
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big.data()), *n), " world");
  EXPECT_EQ(f.sentPacket().AckIDs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(f.sentPacket().AckIDs, (std::vector<uint32_t>{1}));

  auto w = await(conn->Write(std::as_bytes(std::span("tls", 3))));
  ASSERT_TRUE(w);
  auto out = f.sentPacket();
  EXPECT_EQ(out.Opcode, Opcode::P_CONTROL_V1);
  EXPECT_EQ(std::string(out.Payload.begin(), out.Payload.end()), "tls");
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(await(conn->Read(big)).error().Is(ErrNetClosing()));
}

TEST(OpenVPNPacketIO, FramesTCPPackets) {
  auto [a, b] = net::deadline::Pipe();
  auto client = NewStreamPacketIO(a);
  auto peer = NewStreamPacketIO(b);
  auto ctx = Context::Background();
  Packet big(65535, 0xAB);
  auto got = testsupport::start(peer->ReadPacket(ctx));
  ASSERT_FALSE(await(client->WritePacket(ctx, big)));
  auto r = got.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, big);

  Packet tooBig(65536);
  EXPECT_EQ(await(client->WritePacket(ctx, tooBig)).Text(), "openvpn tcp packet too large: 65536");

  got = testsupport::start(peer->ReadPacket(ctx));
  std::array<std::byte, 2> zero{};
  ASSERT_TRUE(await(a->Write(zero)));
  r = got.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "empty openvpn tcp packet");
}

TEST(OpenVPNPacketMux, SortsSkipsAndCloses) {
  auto io = std::make_shared<MemoryIO>();
  auto mux = std::make_shared<PacketMux>(io);
  auto ctx = Context::Background();
  auto run = testsupport::start(mux->Run(ctx));
  ASSERT_TRUE(io->toClient.TrySend(Packet{}));                 // empty datagram: skipped
  ASSERT_TRUE(io->toClient.TrySend(Packet{0x48, 1, 2}));       // P_DATA_V2
  ASSERT_TRUE(io->toClient.TrySend(Packet{0x20, 0, 0, 0, 0}));  // P_CONTROL_V1
  auto c = await(WithTimeout(mux->ReadPacket(ctx), std::chrono::seconds(20)));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0], 0x20);
  auto d = await(WithTimeout(mux->ReadDataPacket(ctx), std::chrono::seconds(20)));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Packet{0x48, 1, 2}));
  EXPECT_FALSE(mux->Close());
  run.get();
  EXPECT_TRUE(await(mux->ReadPacket(ctx)).error().Is(ErrNetClosing()));
  EXPECT_TRUE(await(mux->ReadDataPacket(ctx)).error().Is(ErrNetClosing()));
}

}  // namespace
}  // namespace korvel::openvpn
