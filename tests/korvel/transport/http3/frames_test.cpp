// The wire pieces beside nghttp3: the control stream's SETTINGS read and rewritten, datagrams and capsules.
#include <gtest/gtest.h>

#include "korvel/transport/http3/frames.h"

namespace korvel::http3 {
namespace {

// Builds the start of a control stream: stream type 0x00, frame type 0x04, the body's length as a
// varint, then the id and value pairs. With {{0x33, 1}} it gives 00 04 02 33 01. The tail goes
// after the frame and is not counted in its length.
Bytes controlHead(std::vector<Setting> s, Bytes tail = {}) {
  Bytes body;
  for (auto& x : s) {
    AppendVarint(body, x.id);
    AppendVarint(body, x.value);
  }
  Bytes out{0x00, 0x04};
  AppendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(Http3Frames, VarintsRoundTripAtEachLength) {
  // The values sit on both sides of each change in encoded length: 63 and 64, 16383 and 16384,
  // 2^30 - 1 and 2^30, then the largest value a varint can hold.
  for (uint64_t v : {0ull, 63ull, 64ull, 16383ull, 16384ull, (1ull << 30) - 1, 1ull << 30, (1ull << 62) - 1}) {
    Bytes b;
    AppendVarint(b, v);
    auto r = ReadVarint(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->len, b.size());
    EXPECT_EQ(VarintLen(b[0]), b.size());
    EXPECT_FALSE(ReadVarint(View(b).first(b.size() - 1)).has_value() && b.size() > 1);
  }
}

TEST(Http3Frames, ControlHeadIsReadOnlyWhenWholeAndWellFormed) {
  Bytes ok = controlHead({{0x06, 4096}, {0x33, 1}}, {0x07, 0x00});
  auto h = ReadControlHead(ok);
  ASSERT_TRUE(h.done) << h.err.Text();
  // The head takes 8 bytes here: two type bytes, one length byte and a body of 5, as 4096 needs a
  // two-byte varint. The last two bytes are the tail and must stay unread.
  EXPECT_EQ(h.consumed, ok.size() - 2);
  EXPECT_EQ(h.settings, (std::vector<Setting>{{0x06, 4096}, {0x33, 1}}));
  // A cut head is neither done nor an error, so a caller can tell "wait for more bytes" from
  // "close the connection".
  for (size_t n = 0; n < ok.size() - 2; ++n) {
    auto p = ReadControlHead(View(ok).first(n));
    EXPECT_FALSE(p.done) << n;
    EXPECT_FALSE(p.err) << n;
  }
  // In the cut value, 0x40 opens a two-byte varint but the frame's length of 2 ends right after
  // it. In the last row 80 01 00 00 is a four-byte length of 65536, refused before such a body
  // arrives.
  struct Bad {
    const char* what;
    Bytes data;
  } bad[] = {
      {"a push stream", {0x01, 0x04, 0x00}},
      {"DATA first", {0x00, 0x00, 0x00}},
      {"a repeated id", controlHead({{0x33, 1}, {0x33, 0}})},
      {"a value cut by the frame's end", {0x00, 0x04, 0x02, 0x33, 0x40}},
      {"a frame too long", {0x00, 0x04, 0x80, 0x01, 0x00, 0x00}},
  };
  for (auto& b : bad) {
    auto r = ReadControlHead(b.data);
    EXPECT_FALSE(r.done) << b.what;
    EXPECT_TRUE(r.err) << b.what;
  }
}

TEST(Http3Frames, SpliceReplacesAndAddsAndKeepsWhatFollows) {
  Bytes head = controlHead({{0x06, 100}, {0x08, 1}}, {0xaa, 0xbb});
  auto s = SpliceSettings(head, {{0x08, 0}, {0x33, 1}, {0x276, 1}});
  ASSERT_TRUE(s) << s.error().Text();
  auto h = ReadControlHead(*s);
  ASSERT_TRUE(h.done);
  // A replaced setting keeps its place, and new ones follow in the order given.
  EXPECT_EQ(h.settings, (std::vector<Setting>{{0x06, 100}, {0x08, 0}, {0x33, 1}, {0x276, 1}}));
  EXPECT_EQ(Bytes(s->begin() + h.consumed, s->end()), (Bytes{0xaa, 0xbb}));
  EXPECT_FALSE(SpliceSettings(View(head).first(3), {{0x33, 1}}));
}

TEST(Http3Frames, DatagramsCarryTheQuarterStreamID) {
  Bytes payload{1, 2, 3};
  for (uint64_t sid : {0ull, 4ull, 400ull, 1ull << 40}) {
    auto d = PackDatagram(sid, payload);
    auto p = ParseDatagram(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->streamID, sid);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);
  }
  EXPECT_EQ(PackDatagram(8, {})[0], 2);
  EXPECT_FALSE(ParseDatagram(Bytes{}));
  // 0x40 announces a two-byte varint whose second byte is not there.
  EXPECT_FALSE(ParseDatagram(Bytes{0x40}));
}

TEST(Http3Frames, CapsulesSplitAtTheirLengths) {
  Bytes stream;
  AppendCapsule(stream, CapsuleDatagram, Bytes{9, 9});
  AppendCapsule(stream, 0x1234, Bytes(300, 7));
  auto a = ReadCapsule(stream);
  // One byte of type, one of length and two of value.
  ASSERT_EQ(a.consumed, 4u);
  EXPECT_EQ(a.capsule.type, CapsuleDatagram);
  EXPECT_EQ(a.capsule.value.size(), 2u);
  auto b = ReadCapsule(View(stream).subspan(a.consumed));
  EXPECT_EQ(b.capsule.type, 0x1234u);
  EXPECT_EQ(b.capsule.value.size(), 300u);
  EXPECT_EQ(a.consumed + b.consumed, stream.size());
  // Incomplete: nothing consumed, no error; too long: an error before the value arrives.
  auto part = ReadCapsule(View(stream).subspan(a.consumed, 10));
  EXPECT_EQ(part.consumed, 0u);
  EXPECT_FALSE(part.err);
  // These four bytes are just the type and the length, two bytes each; the length of 300 already
  // breaks the limit of 299.
  EXPECT_TRUE(ReadCapsule(View(stream).subspan(a.consumed, 4), 299).err);
}

}  // namespace
}  // namespace korvel::http3
