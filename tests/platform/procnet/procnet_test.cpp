/*
 * Checks how one row of the kernel's socket tables is turned into an address, port, state, uid and
 * inode, and how a whole table is read. Literal rows go to the line parser with a flag for IPv6;
 * the reader then runs on the live system.
 */
#include "platform/procnet/procnet.h"

#include <gtest/gtest.h>

namespace platform::procnet {
namespace {

TEST(ProcNet, ParsesTableLines) {
  // The address is a 32-bit word printed in little-endian order: 0100007F is 127.0.0.1. The port
  // is plain hex, so C350 is 50000.
  auto v4 = ParseLine(
      "   3: 0100007F:C350 0200007F:0050 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 "
      "0000000000000000 20 4 30 10 -1",
      false);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->local.String(), "127.0.0.1");
  EXPECT_EQ(v4->port, 50000);
  EXPECT_EQ(v4->state, kStateEstablished);
  EXPECT_EQ(v4->uid, 1000u);
  EXPECT_EQ(v4->inode, 4242u);

  // Each group of eight digits is swapped on its own, so the final 01000000 gives ::1.
  auto v6 = ParseLine(
      "   0: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 17 1 0000000000000000 100 0 0 10 0",
      true);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->local.String(), "::1");
  EXPECT_EQ(v6->port, 53);
  EXPECT_EQ(v6->state, kStateListen);
  auto mapped = ParseLine(
      "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 01 00000000:00000000 "
      "00:00000000 00000000     0        0 18 1",
      true);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->local.String(), "::ffff:127.0.0.1");

  // Rejected in turn: the header, an empty line, a cut row, the non-hex digit G and a uid of x.
  for (const char* bad : {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
                          "", "   3: 0100007F:C350", "   3: 0100007G:C350 0200007F:0050 01 0:0 0:0 0 0 0 1",
                          "   3: 0100007F:C350 0200007F:0050 01 00000000:00000000 00:00000000 00000000 x 0 1"}) {
    EXPECT_FALSE(ParseLine(bad, false)) << bad;
  }
  EXPECT_FALSE(ParseLine("   3: 0100007F:C350 0200007F:0050 01 0:0 0:0 0 0 0 1", true)) << "v4 address in v6 table";
}

TEST(ProcNet, ReadsTheSystemTables) {
  for (auto t : {Table::TCP, Table::UDP}) {
    auto rows = ReadTable(t);
    ASSERT_TRUE(rows) << rows.error().Text();
  }
  // A missing table is an error, not an empty list.
  EXPECT_FALSE(ReadTable(Table::TCP, "/nonexistent"));
  EXPECT_FALSE(ExePath(0));
}

}  // namespace
}  // namespace platform::procnet
