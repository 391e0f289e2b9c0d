// The wire layer against RFC 9001 Appendix A and RFC 9000's varint examples, frames both ways and their
// malformed forms, and transport parameters refused with TRANSPORT_PARAMETER_ERROR.
#include "korvel/transport/quic/wire.h"

#include <gtest/gtest.h>

#include "korvel/component/tls/crypto.h"
#include "korvel/transport/quic/protection.h"
#include "tests/korvel/transport/quic/hex.h"

namespace korvel::quic {
namespace {

using testhex::Hex;
using testhex::Unhex;

// Both Initial key sets derive from this ID, the destination the client chose for its first
// packet. Server packets are therefore sealed under keys from an ID that their own header doesn't
// carry, and the Retry tag needs it handed in for the same reason.
const ConnectionID kRFCDcid{View(Unhex("8394c8f03e515708"))};

// Seals header+payload as an endpoint would and gives the whole packet.
Bytes protect(const PacketKey& k, std::string_view header, Bytes payload, size_t pnLen, uint64_t pn) {
  // The header hex ends with the packet number in clear, so the offset counts back from its end:
  // the server's 20-byte header with a 2-byte number gives offset 18.
  Bytes pkt = Unhex(header);
  size_t pnOffset = pkt.size() - pnLen;
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  // Seal gets only the payload length, so the room for the tag must be there before the call.
  pkt.resize(pkt.size() + kAEADTagLen);
  k.Seal(pkt.data(), pnOffset, pnLen, payload.size(), pn);
  return pkt;
}

TEST(QuicVectors, ServerInitialByteForByte) {
  // 99 bytes of frames. The header's length field 0x4075 is a varint for 117: 2 bytes of packet
  // number, these 99 and the 16-byte tag. Changing the payload means changing that field too.
  auto payload = Unhex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
      "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
      "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
      "020304");
  // The last argument picks the side whose keys these are: false for the server, true for the
  // client.
  auto k = PacketKey::Initial(kVersion1, kRFCDcid, false);
  Bytes pkt = protect(k, "c1000000010008f067a5502a4262b50040750001", payload, 2, 1);
  EXPECT_EQ(Hex(pkt),
            "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
            "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
            "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
            "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
            "2158407dd074ee");

  // And back: the header parses, unmasks to packet number 1 and the payload opens to the same frames.
  auto h = ParseHeader(pkt, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::Initial);
  EXPECT_EQ(Hex(h->dcid.view()), "");
  EXPECT_EQ(Hex(h->scid.view()), "f067a5502a4262b5");
  EXPECT_EQ(h->end, pkt.size());
  // Unmasking works in place and must come before Open, because the clear header is authenticated
  // along with the payload. The length of the packet number is itself masked: only once the first
  // byte is back to 0xc1 do its low two bits, 01, say 2 bytes.
  auto pnLen = k.Unmask(pkt.data(), h->pnOffset, h->end);
  ASSERT_EQ(pnLen, 2u);
  EXPECT_EQ(pkt[0], 0xc1);
  auto n = k.Open(pkt.data(), h->pnOffset + 2, h->end, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(Hex(View(pkt).subspan(h->pnOffset + 2, *n)), Hex(payload));
  // A flipped bit anywhere in the sealed part fails the tag.
  Bytes bad = protect(k, "c1000000010008f067a5502a4262b50040750001", payload, 2, 1);
  // Byte 40 is in the ciphertext, which runs from 20 to 118, but behind the header protection
  // sample at 22 to 37. Unmasking therefore still succeeds and the refusal comes from the tag
  // alone.
  bad[40] ^= 1;
  ASSERT_TRUE(k.Unmask(bad.data(), h->pnOffset, h->end));
  EXPECT_FALSE(k.Open(bad.data(), h->pnOffset + 2, h->end, 1));
}

TEST(QuicVectors, ClientInitialHeaderAndFirstSealedBytes) {
  // The client's 1200-byte Initial: the protected header and the sample are the first sealed bytes of the CRYPTO
  // frame carrying the ClientHello (AES-GCM seals byte by byte, so the prefix decides them).
  Bytes payload = Unhex("060040f1010000ed0303ebf8fa56f129");
  // 1162 bytes of payload, 22 of header and 16 of tag make 1200. The sample starts 4 bytes after
  // the packet number's offset of 18, so at 22, exactly where the payload begins: its 16 bytes are
  // sealed from the 16 real ones above, and the zeros behind them affect only later ciphertext and
  // the tag, which aren't compared.
  payload.resize(1162, 0);
  auto k = PacketKey::Initial(kVersion1, kRFCDcid, true);
  Bytes pkt = protect(k, "c300000001088394c8f03e5157080000449e00000002", payload, 4, 2);
  ASSERT_EQ(pkt.size(), 1200u);
  EXPECT_EQ(Hex(View(pkt).first(22)), "c000000001088394c8f03e5157080000449e7b9aec34");
  EXPECT_EQ(Hex(View(pkt).subspan(22, 16)), "d1b1c98dd7689fb8ec11d242b123dc9b");
}

TEST(QuicVectors, ChaCha20ShortHeaderAndKeyUpdate) {
  auto secret = Unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  auto k = PacketKey::FromSecret(tls::kChaCha20Poly1305,
                                 std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  ASSERT_TRUE(k);
  // The smallest packet that can still be sampled: 3 bytes of number, 1 of payload and 16 of tag
  // fill the 4 skipped bytes and the 16 of the sample exactly. The number is 0x2700bff4, of which
  // the header carries the low three bytes, 00bff4.
  Bytes pkt = protect(*k, "4200bff4", Unhex("01"), 3, 654360564);
  EXPECT_EQ(Hex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  // Next gives the key of the following phase and leaves k as it was; the same packet is opened
  // with k below.
  EXPECT_EQ(testhex::Hex(k->Next().Secret()), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");

  auto h = ParseHeader(pkt, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::OneRTT);
  auto pnLen = k->Unmask(pkt.data(), h->pnOffset, h->end);
  ASSERT_EQ(pnLen, 3u);
  // Readable only after Unmask; the bytes are in network order.
  uint64_t trunc = uint64_t(pkt[1]) << 16 | uint64_t(pkt[2]) << 8 | pkt[3];
  // The 24 received bits are completed to the number nearest the one expected after 654360563.
  // Open needs the full number, since the nonce is made from it and not from the truncated form.
  EXPECT_EQ(DecodePacketNumber(654360563, trunc, 24), 654360564u);
  auto n = k->Open(pkt.data(), 4, pkt.size(), 654360564);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(pkt[4], 0x01);
}

TEST(QuicVectors, RetryIntegrityTag) {
  auto retry = Unhex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // The tag covers everything in front of it, so the last 16 bytes are cut off before computing
  // it.
  auto tag = RetryIntegrityTag(kRFCDcid, View(retry).first(retry.size() - 16));
  EXPECT_EQ(Hex(tag), "04a265ba2eff4d829058fb3f0f2496ba");
  auto h = ParseHeader(retry, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::Retry);
  // A Retry token has no length field: it is whatever lies between the source connection ID and
  // the 16-byte tag.
  EXPECT_EQ(std::string(h->token.begin(), h->token.end()), "token");
}

TEST(QuicWire, VarintExamplesAndPacketNumbers) {
  // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. 25 and 4025 both read
  // as 37, so a value may be written longer than it needs.
  struct Case {
    const char* hex;
    uint64_t v;
  } cases[] = {{"c2197c5eff14e88c", 151288809941952652u}, {"9d7f3e7d", 494878333}, {"7bbd", 15293},
               {"25", 37}, {"4025", 37}};
  for (auto& c : cases) {
    auto b = Unhex(c.hex);
    size_t off = 0;
    EXPECT_EQ(ReadVarint(b, off), c.v) << c.hex;
    EXPECT_EQ(off, b.size());
  }
  Bytes out;
  // Writing takes the shortest form: the value is above 2^14 and below 2^30, hence 4 bytes.
  AppendVarint(out, 494878333);
  EXPECT_EQ(Hex(out), "9d7f3e7d");
  // RFC 9000 A.3's example, and wrap-arounds on both sides of the window.
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 16), 0xa82f9b32u);
  // After 0xff the next expected number is 0x100, so 0x01 becomes 0x101. In the line below 0x101
  // is expected, and 0xff means the late packet 0xff because 0x1ff would be more than half a
  // window ahead.
  EXPECT_EQ(DecodePacketNumber(0xff, 0x01, 8), 0x101u);
  EXPECT_EQ(DecodePacketNumber(0x100, 0xff, 8), 0xffu);
  // The length must cover twice the distance to the largest acknowledged number. Here that is
  // 29519, and its double fits 16 bits; in the next line it is 65611, which takes a third byte.
  EXPECT_EQ(PacketNumberLength(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLength(0xace8fe, 0xabe8b3), 3u);
}

TEST(QuicWire, FramesRoundTrip) {
  Bytes data = {1, 2, 3, 4, 5};
  // ACK ranges are inclusive and run from the highest down, as the wire needs: it stores each as a
  // gap below the previous one.
  std::vector<Frame> frames = {
      PingFrame{},
      AckFrame{7, {{90, 100}, {50, 80}, {0, 10}}, std::nullopt},
      AckFrame{0, {{3, 3}}, std::array<uint64_t, 3>{1, 2, 3}},
      ResetStreamFrame{4, 9, 1000},
      StopSendingFrame{8, 0x100},
      CryptoFrame{1000, data},
      NewTokenFrame{data},
      StreamFrame{4, 0, data, true},
      StreamFrame{uint64_t{1} << 20, uint64_t{1} << 30, data, false},
      MaxDataFrame{uint64_t{1} << 40},
      MaxStreamDataFrame{3, 77},
      MaxStreamsFrame{false, 100},
      DataBlockedFrame{5},
      StreamDataBlockedFrame{6, 7},
      StreamsBlockedFrame{true, 9},
      NewConnectionIDFrame{2, 1, ConnectionID(View(data)), {1, 2, 3}},
      RetireConnectionIDFrame{3},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{false, code::kProtocolViolation, ft::kStream, data},
      ConnectionCloseFrame{true, 0xdeadbeef, 0, data},
      HandshakeDoneFrame{},
      DatagramFrame{data},
      PaddingFrame{3},
  };
  // All frames share one buffer, so each parse must stop exactly where the next frame begins.
  // STREAM and DATAGRAM must therefore be written with their length, and the three padding bytes
  // must come back as a single frame.
  Bytes wire;
  for (auto& f : frames) AppendFrame(wire, f);
  size_t off = 0;
  for (auto& want : frames) {
    ConnError err;
    auto got = ParseFrame(wire, off, err);
    ASSERT_TRUE(got) << err.reason;
    ASSERT_EQ(got->index(), want.index());
    // Contents are compared by encoding both frames again, so a field that AppendFrame left out
    // would not show up here.
    Bytes a, b;
    AppendFrame(a, want);
    AppendFrame(b, *got);
    EXPECT_EQ(Hex(a), Hex(b)) << "frame type " << FrameType(want);
  }
  EXPECT_EQ(off, wire.size());
  auto ack = std::get<AckFrame>(frames[1]);
  EXPECT_EQ(ack.Largest(), 100u);
}

TEST(QuicWire, MalformedFramesAreEncodingErrors) {
  // Each input starts with the frame type. In "ACK first range above largest" the largest is 5 and
  // the first range 6, which would reach below packet 0. In the gap case the range ends at 5, and
  // a gap of 5 puts the next one at 5 - 5 - 2.
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"unknown type", "21"},
      {"type not minimal", "4001"},
      {"truncated ACK", "020a"},
      {"ACK first range above largest", "0205000006"},
      {"ACK gap below zero", "02050001000501"},
      {"STREAM length past the packet", "0a0405ff"},
      {"CRYPTO past 2^62", "06bfffffffffffffff01aa"},
      {"empty NEW_TOKEN", "0700"},
      {"MAX_STREAMS past 2^60", "12d000000000000001"},
      {"zero-length connection ID", "1801000011111111111111111111111111111111"},
      {"retire prior to above sequence", "18010204aabbccdd11111111111111111111111111111111"},
      {"truncated PATH_CHALLENGE", "1a0102"},
      {"truncated close reason", "1c0a0005aa"},
  };
  for (auto& c : cases) {
    auto b = Unhex(c.hex);
    size_t off = 0;
    ConnError err;
    EXPECT_FALSE(ParseFrame(b, off, err)) << c.name;
    EXPECT_EQ(err.code, code::kFrameEncodingError) << c.name;
  }
}

TEST(QuicWire, TransportParametersBothWaysAndRefusals) {
  TransportParameters p;
  p.originalDcid = kRFCDcid;
  p.initialScid = ConnectionID(View(Unhex("0102")));
  p.statelessResetToken = std::array<uint8_t, 16>{9};
  p.maxIdleTimeout = 30000;
  p.initialMaxData = 1 << 20;
  p.initialMaxStreamsBidi = 100;
  p.maxDatagramFrameSize = 1200;
  p.maxAckDelay = 20;
  p.activeConnectionIdLimit = 4;
  ConnError err;
  auto got = DecodeTransportParameters(EncodeTransportParameters(p), true, err);
  ASSERT_TRUE(got) << err.reason;
  EXPECT_EQ(got->originalDcid, p.originalDcid);
  EXPECT_EQ(got->initialScid, p.initialScid);
  EXPECT_EQ(got->maxIdleTimeout, 30000u);
  EXPECT_EQ(got->initialMaxStreamsBidi, 100u);
  EXPECT_EQ(got->maxDatagramFrameSize, 1200u);
  EXPECT_EQ(got->maxAckDelay, 20u);
  // p never set these two, so they come back as the protocol's defaults.
  EXPECT_EQ(got->ackDelayExponent, 3u);
  EXPECT_EQ(got->maxUdpPayloadSize, 65527u);

  // A client's parameters with server-only ones, and single bad values (each after a valid initial_scid).
  EXPECT_FALSE(DecodeTransportParameters(EncodeTransportParameters(p), false, err));
  EXPECT_EQ(err.code, code::kTransportParameterError);
  // Each parameter is ID, length, value, and 0f00 is an empty initial_source_connection_id, there
  // so that its absence isn't what gets refused. The 15-byte token comes as from a server and with
  // 0000, the original destination ID, for the same reason. In "value longer than its varint" two
  // bytes are announced but the varint 01 uses one.
  struct Case {
    const char* name;
    const char* hex;
    bool fromServer;
  } cases[] = {
      {"duplicate", "0f00" "040101" "040101", false},
      {"max_udp_payload_size below 1200", "0f00" "03024000", false},
      {"ack_delay_exponent 21", "0f00" "0a0115", false},
      {"max_ack_delay 2^14", "0f00" "0b048000" "4000", false},
      {"active_connection_id_limit 1", "0f00" "0e0101", false},
      {"value longer than its varint", "0f00" "04020101", false},
      {"truncated", "0f00" "0405", false},
      {"reset token of 15 bytes", "0f00" "0000" "020f000000000000000000000000000000", true},
      {"no initial_source_connection_id", "040101", false},
      {"server without original_destination_connection_id", "0f00", true},
      {"max_streams above 2^60", "0f00" "0808d000000000000001", false},
      {"connection ID over 20 bytes", "0f15" "000000000000000000000000000000000000000000", false},
  };
  for (auto& c : cases) {
    // A fresh error for each case: err still holds the expected code from the refusal above and
    // would hide a case that sets none.
    ConnError e;
    EXPECT_FALSE(DecodeTransportParameters(Unhex(c.hex), c.fromServer, e)) << c.name;
    EXPECT_EQ(e.code, code::kTransportParameterError) << c.name;
  }
  // Unknown (and reserved) parameters are skipped.
  EXPECT_TRUE(DecodeTransportParameters(Unhex("0f00" "1b0401020304"), false, err)) << err.reason;
}

TEST(QuicWire, HeadersAndVersionNegotiation) {
  ConnectionID d(View(Unhex("0102030405060708"))), s(View(Unhex("aabb")));
  uint32_t versions[] = {kVersion1, 0x1a2a3a4a};
  Bytes vn = BuildVersionNegotiation(d, s, versions);
  auto h = ParseHeader(vn, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::VersionNegotiation);
  EXPECT_EQ(h->dcid, d);
  EXPECT_EQ(h->scid, s);
  EXPECT_EQ(h->versions, (std::vector<uint32_t>{kVersion1, 0x1a2a3a4a}));

  ConnectionID got;
  bool isLong = false;
  uint32_t ver = 1;
  // A short header doesn't say how long its connection ID is, so the receiver passes in the length
  // it issues, here 8.
  auto shortPkt = Unhex("4001020304050607080000000000000000000000000000");
  ASSERT_TRUE(PeekDestination(shortPkt, 8, got, isLong, ver));
  EXPECT_FALSE(isLong);
  EXPECT_EQ(got, d);
  // Long headers with a length past the datagram, a connection ID over 20 bytes, or no fixed bit are dropped.
  for (const char* bad : {"c00000000108010203040506070800004400", "c00000000115", "800000000100000000"}) {
    // The first announces 0x400 = 1024 bytes with none following, the second an ID of 0x15 = 21
    // bytes, and the third starts with 0x80, where bit 0x40 is clear.
    EXPECT_FALSE(ParseHeader(Unhex(bad), 0)) << bad;
  }
}

}  // namespace
}  // namespace korvel::quic
