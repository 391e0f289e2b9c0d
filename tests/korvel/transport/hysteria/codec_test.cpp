// The wire records, fragmentation and reassembly of UDP messages, and the source texts of sessions.
#include <gtest/gtest.h>

#include "korvel/transport/hysteria/core/protocol.h"
#include "korvel/transport/quic/connection.h"

namespace korvel::hysteria::core {
namespace {

// The session, host and port are fixed, so tests vary just the fragment fields and the data. The
// host has 9 bytes, which makes the packed header 14 + 9 = 23 bytes long.
udpMessage frag(uint16_t id, uint8_t fid, uint8_t count, std::string data) {
  udpMessage m;
  m.SessionID = 9;
  m.Host = "192.0.2.1";
  m.Port = 53;
  m.MsgID = id;
  m.FragID = fid;
  m.FragCount = count;
  m.Data.assign(data.begin(), data.end());
  return m;
}

// Numbers go out with the high byte first. The hello is one leading byte, two 8-byte rates and a
// 2-byte length, 19 bytes in all, followed by the auth bytes. A request is a flag, a 2-byte host
// length, the host and a 2-byte port: 443 is 0x01BB, hence the final 1 and 0xBB.
TEST(HysteriaCodec, HelloAndRequestLayout) {
  auto h = clientHello(0x0102030405060708, 12500000, {});
  ASSERT_EQ(h.size(), 19u);
  EXPECT_EQ(h[0], 3);
  EXPECT_EQ(h[1], 1);
  EXPECT_EQ(h[8], 8);
  EXPECT_EQ((uint64_t(h[13]) << 24 | h[14] << 16 | h[15] << 8 | h[16]), 12500000u);
  EXPECT_EQ(h[17], 0);
  EXPECT_EQ(h[18], 0);
  const uint8_t auth[] = {0xAA, 0xBB};
  auto ha = clientHello(1, 2, auth);
  EXPECT_EQ(ha.size(), 21u);
  EXPECT_EQ(ha[18], 2);
  EXPECT_EQ(ha[20], 0xBB);
  auto r = clientRequest(false, "example.com", 443);
  EXPECT_EQ(r, (std::vector<uint8_t>{0, 0, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 0xBB}));
  EXPECT_EQ(clientRequest(true, "", 0), (std::vector<uint8_t>{1, 0, 0, 0, 0}));
}

TEST(HysteriaCodec, ServerRecordsReadWhole) {
  std::vector<uint8_t> sh = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 'b', 'a', 'd'};
  auto h = ParseServerHello(sh);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->first.OK);
  EXPECT_EQ(h->first.SendBPS, 1u);
  EXPECT_EQ(h->first.RecvBPS, 2u);
  EXPECT_EQ(h->first.Message, "bad");
  // The second value is the number of bytes consumed: 1 + 8 + 8 + 2 + 3 = 22.
  EXPECT_EQ(h->second, 22u);
  sh.pop_back();
  // A record cut short and no input at all give different errors, so a caller can tell a broken
  // record from a stream that ended cleanly.
  EXPECT_TRUE(ParseServerHello(sh).error().Is(ErrUnexpectedEOF()));
  EXPECT_TRUE(ParseServerHello({}).error().Is(ErrEOF()));
  std::vector<uint8_t> sr = {1, 0, 0, 1, 2, 0, 0};
  auto r = ParseServerResponse(sr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first.OK);
  // The four bytes 0, 0, 1, 2 make 1 * 256 + 2 = 258.
  EXPECT_EQ(r->first.UDPSessionID, 258u);
  EXPECT_EQ(r->second, 7u);
}

TEST(HysteriaCodec, PackUnpackAndLengthCheck) {
  auto m = frag(0, 0, 1, "payload");
  std::vector<uint8_t> b;
  m.Pack(b);
  EXPECT_EQ(b.size(), m.Size());
  EXPECT_EQ(m.Size(), 14 + 9 + 7u);
  auto u = udpMessage::Unpack(b);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->SessionID, 9u);
  EXPECT_EQ(u->Host, "192.0.2.1");
  EXPECT_EQ(u->Port, 53);
  EXPECT_EQ(std::string(u->Data.begin(), u->Data.end()), "payload");
  // The data length one over what follows.
  auto over = b;
  // The length sits 12 bytes plus the host into the record, so this is its low byte, at offset 22.
  // It now claims 8 bytes where 7 follow.
  over[12 + 9 + 1]++;
  EXPECT_EQ(udpMessage::Unpack(over).error().Text(), "invalid data length");
  // These prefixes all end inside the 23-byte header.
  for (size_t n : {0u, 3u, 10u, 20u}) EXPECT_FALSE(udpMessage::Unpack(std::span(b).first(n))) << n;
}

TEST(HysteriaCodec, SourceTexts) {
  auto m = frag(0, 0, 1, "");
  m.Host = "2001:db8::1";
  // An IPv6 host needs brackets so that its colons can't be confused with the one before the port.
  EXPECT_EQ(SourceAddr(m), "[2001:db8::1]:53");
  m.Host = "192.0.2.1";
  EXPECT_EQ(SourceAddr(m), "192.0.2.1:53");
}

TEST(HysteriaCodec, FittingPayloadGoesWhole) {
  std::vector<std::vector<uint8_t>> sent;
  auto send = [&](std::span<const uint8_t> d) {
    sent.emplace_back(d.begin(), d.end());
    return Error();
  };
  // The fragment fields are set to odd values on purpose: the writer must reset them to 0, 0 and 1
  // when the message goes whole. At 14 + 9 + 100 = 123 bytes it is far below the limit.
  auto m = frag(77, 3, 4, std::string(100, 'x'));
  EXPECT_FALSE(writeUDPMessage(send, [] { return size_t(1200); }, m));
  ASSERT_EQ(sent.size(), 1u);
  auto u = udpMessage::Unpack(sent[0]);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->MsgID, 0);
  EXPECT_EQ(u->FragID, 0);
  EXPECT_EQ(u->FragCount, 1);
}

TEST(HysteriaCodec, TooLargeGoesInFragmentsThatJoinInAnyOrder) {
  std::vector<std::vector<uint8_t>> sent;
  auto send = [&](std::span<const uint8_t> d) {
    // The too-large error is wrapped, so the writer has to find it inside another error before it
    // splits the message.
    if (d.size() > 1200) return Error::Wrap("quic: DATAGRAM frame too large", {quic::ErrDatagramTooLarge()});
    sent.emplace_back(d.begin(), d.end());
    return Error();
  };
  std::string data(3000, '\0');
  // The pattern repeats every 256 bytes and 1175 is no multiple of that, so fragments joined in
  // the wrong order would change the text.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  auto m = frag(0, 0, 1, data);
  m.Host = "example.org";  // 11 bytes
  ASSERT_FALSE(writeUDPMessage(send, [] { return size_t(1200); }, m));
  ASSERT_EQ(sent.size(), 3u);
  std::vector<udpMessage> fr;
  for (auto& s : sent) fr.push_back(*udpMessage::Unpack(s));
  // The header takes 14 + 11 = 25 bytes, which leaves 1175 of 1200 for data, and 3000 = 1175 +
  // 1175 + 650.
  EXPECT_EQ(fr[0].Data.size(), 1175u);
  EXPECT_EQ(fr[1].Data.size(), 1175u);
  EXPECT_EQ(fr[2].Data.size(), 650u);
  // All fragments share one nonzero ID, while a whole message carries 0.
  EXPECT_NE(fr[0].MsgID, 0);
  for (auto& f : fr) {
    EXPECT_EQ(f.MsgID, fr[0].MsgID);
    EXPECT_EQ(f.FragCount, 3);
  }
  defragger d;
  EXPECT_FALSE(d.Feed(fr[2]));
  EXPECT_FALSE(d.Feed(fr[0]));
  // If this were counted, three feeds would complete the message with fragment 1 still absent.
  EXPECT_FALSE(d.Feed(fr[0]));  // a duplicate before completion
  auto whole = d.Feed(fr[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->Data.begin(), whole->Data.end()), data);
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_FALSE(d.Feed(fr[1]));  // a late duplicate of a completed message
  // A header that fails for other reasons is returned as it comes, nothing fragmented.
  auto refuse = [](std::span<const uint8_t>) { return Error("closed"); };
  EXPECT_EQ(writeUDPMessage(refuse, [] { return size_t(1200); }, m).Text(), "closed");
}

// Stray fragments must neither complete a message nor disturb the one being collected: "ab" still
// joins although a fragment with a count of 4 arrives between its halves.
TEST(HysteriaCodec, DefraggerDropsWhatDoesNotBelong) {
  defragger d;
  EXPECT_FALSE(d.Feed(frag(5, 2, 2, "x")));  // FragID >= FragCount
  EXPECT_FALSE(d.Feed(frag(5, 0, 2, "a")));
  EXPECT_FALSE(d.Feed(frag(5, 3, 4, "z")));  // a later, larger count of the same message
  auto w = d.Feed(frag(5, 1, 2, "b"));
  ASSERT_TRUE(w);
  EXPECT_EQ(std::string(w->Data.begin(), w->Data.end()), "ab");
  // A new message abandons an incomplete one.
  EXPECT_FALSE(d.Feed(frag(6, 0, 3, "1")));
  EXPECT_FALSE(d.Feed(frag(7, 0, 2, "p")));
  // Fragment 0 of message 6 was lost when message 7 took over, so fragments 1 and 2 can't complete
  // it.
  EXPECT_FALSE(d.Feed(frag(6, 1, 3, "2")));
  EXPECT_FALSE(d.Feed(frag(6, 2, 3, "3")));
  // Whole messages pass at once.
  EXPECT_TRUE(d.Feed(frag(0, 0, 0, "w")));
  // Counts of 0 and 1 both mean that there is nothing to join.
  EXPECT_TRUE(d.Feed(frag(0, 0, 1, "w")));
}

TEST(HysteriaCodec, FragmentSizes) {
  // 2350 is exactly 2 * 1175, so the split must give two full fragments and no empty third. With a
  // limit of 5000 the 2375 bytes fit and stay in one piece.
  auto m = frag(1, 0, 1, std::string(2350, 'q'));
  m.Host = "example.org";
  auto f = fragUDPMessage(m, 1200);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Size(), 1200u);
  EXPECT_EQ(f[1].Data.size(), 1175u);
  EXPECT_EQ(fragUDPMessage(m, 5000).size(), 1u);
}

}  // namespace
}  // namespace korvel::hysteria::core
