/*
 * Feeds byte streams to a reader that joins the pieces and hands out whole frames, each a
 * four-byte length followed by its body. The tests cover split points, the size limit and byte
 * order.
 */
#include <gtest/gtest.h>

#include "platform/ipc/frame_reader.h"

namespace tarvolen::ipc {
namespace {

QByteArray header(std::uint32_t n) {
  QByteArray h;
  for (int i = 0; i < 4; ++i) h.append(static_cast<char>((n >> (8 * i)) & 0xff));
  return h;
}

TEST(FrameReader, FramesSurviveAnySplitOfTheStream) {
  const QByteArray stream = encodeFrame("{\"a\":1}") + encodeFrame("") + encodeFrame(QByteArray(70000, 'x'));
  // Chunks of 1 and 3 split the length itself, 4 ends right after the first one, and 5 takes one
  // body byte along. The empty frame must come out as a frame, not as "nothing yet".
  for (int chunk : {1, 3, 4, 5, 4096, static_cast<int>(stream.size())}) {
    FrameReader reader;
    std::vector<QByteArray> got;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
      reader.feed(QByteArrayView(stream).sliced(at, std::min<qsizetype>(chunk, stream.size() - at)));
      while (auto f = reader.next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(got[0], "{\"a\":1}");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], QByteArray(70000, 'x'));
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_FALSE(reader.failed());
  }
}

TEST(FrameReader, LengthOverTheLimitFailsBeforeAnyBodyArrives) {
  FrameReader atLimit;
  atLimit.feed(header(kMaxFrameBytes));
  EXPECT_FALSE(atLimit.next());
  EXPECT_FALSE(atLimit.failed());

  FrameReader over;
  // The frame before the bad length is still delivered. After that the failure is lasting: even a
  // valid later frame yields nothing.
  over.feed(encodeFrame("ok") + header(kMaxFrameBytes + 1) + "more");
  EXPECT_EQ(over.next(), QByteArray("ok"));
  EXPECT_FALSE(over.next());
  EXPECT_TRUE(over.failed());
  over.feed(encodeFrame("later"));
  EXPECT_FALSE(over.next());
  EXPECT_EQ(frameTooLargeText(), QStringLiteral("IPC frame exceeds 33554432 bytes"));
}

TEST(FrameReader, HeaderIsLittleEndian) {
  // 0x0102 is 258, sent lowest byte first as 02 01 00 00.
  EXPECT_EQ(encodeFrame(QByteArray(0x0102, 'a')).left(4), QByteArray::fromHex("02010000"));
}

}  // namespace
}  // namespace tarvolen::ipc
