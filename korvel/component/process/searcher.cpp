// The owner-table scan of the IP Helper tables: a pure function over table bytes.
#include <algorithm>

#include "korvel/component/process/process.h"

namespace korvel::process {

namespace {

constexpr uint32_t kTcpEstablished = 5;

uint32_t readLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

searcher newSearcher(bool isV4, bool isTCP) {
  // Field offsets of MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID, MIB_UDPROW_OWNER_PID, MIB_UDP6ROW_OWNER_PID.
  if (isTCP) {
    if (isV4) return searcher{true, 4, 24, 4, 8, 20, 0};
    return searcher{true, 16, 56, 0, 20, 52, 48};
  }
  if (isV4) return searcher{false, 4, 12, 0, 4, 8, -1};
  return searcher{false, 16, 28, 0, 20, 24, -1};
}

Result<uint32_t> searcher::Search(std::span<const uint8_t> table, const IP& srcIP, uint16_t srcPort) const {
  if (table.size() < 4) return Fail(ErrNotFound());
  // Rows past the end of the buffer are not read, whatever the count says.
  size_t n = std::min<size_t>(readLE32(table.data()), (table.size() - 4) / rowSize);
  IP src = srcIP.Unmap();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* row = table.data() + 4 + i * rowSize;
    if (isTCP && readLE32(row + state) != kTcpEstablished) continue;
    // The port sits in network order in the field's low 16 bits.
    uint16_t p = static_cast<uint16_t>(row[port] << 8 | row[port + 1]);
    if (p != srcPort) continue;
    IP local = IP::FromBytes(row + ip, ipSize).Unmap();
    if (local == src || (!isTCP && local.IsUnspecified())) return readLE32(row + pid);
  }
  return Fail(ErrNotFound());
}

}  // namespace korvel::process
