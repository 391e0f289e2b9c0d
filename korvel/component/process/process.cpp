#include "korvel/component/process/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "korvel/common/base/waiter.h"
#include "platform/procnet/procnet.h"

namespace korvel::process {

namespace asio = boost::asio;
namespace pn = platform::procnet;

namespace {

constexpr uint32_t kTcpEstablished = 5;

uint32_t readLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The table reads block on the file system: they get threads of their own, not the io pool's.
asio::thread_pool& workers() {
  static asio::thread_pool pool(2);
  return pool;
}

// The first row of these tables that owns the socket.
std::optional<pn::Row> findRow(bool tcp, const IP& src, uint16_t port, Error& err) {
  // An IPv4 socket may also sit in the v6 table as a mapped or dual-stack address.
  std::vector<pn::Table> tables;
  if (src.Is4()) tables.push_back(tcp ? pn::Table::TCP : pn::Table::UDP);
  tables.push_back(tcp ? pn::Table::TCP6 : pn::Table::UDP6);
  for (auto t : tables) {
    auto rows = pn::ReadTable(t);
    if (!rows) {
      // A kernel without IPv6 has no v6 tables.
      if (t == pn::Table::TCP6 || t == pn::Table::UDP6) continue;
      err = rows.error();
      return std::nullopt;
    }
    for (const auto& r : *rows) {
      if (tcp && r.state != pn::kStateEstablished) continue;
      if (r.port != port) continue;
      IP local = r.local.Unmap();
      if (local == src || (!tcp && local.IsUnspecified())) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

Error FindProcessMode::Set(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "strict") {
    v_ = Strict;
  } else if (lower == "always") {
    v_ = Always;
  } else if (lower == "off") {
    v_ = Off;
  } else {
    return Error("invalid find process mode");
  }
  return {};
}

std::string FindProcessMode::String() const {
  switch (v_) {
    case Always: return "always";
    case Off: return "off";
    default: return "strict";
  }
}

const Error& ErrInvalidNetwork() {
  static const Error e("invalid network");
  return e;
}
const Error& ErrNotFound() {
  static const Error e("process not found");
  return e;
}
const Error& ErrPlatformNotSupport() {
  static const Error e("not support on this platform");
  return e;
}

Result<Owner> findProcessName(std::string_view network, const IP& srcIP, uint16_t srcPort) {
  bool tcp = network == "tcp";
  if (!tcp && network != "udp") return Fail(ErrInvalidNetwork());
  IP src = srcIP.Unmap();
  Error err;
  auto row = findRow(tcp, src, srcPort, err);
  if (err) return Fail(err);
  if (!row) return Fail(ErrNotFound());
  auto pid = pn::FindInodeOwner(row->inode);
  if (!pid) return Fail(pid.error());
  if (*pid == 0) return Fail(ErrNotFound());
  auto path = pn::ExePath(*pid);
  if (!path) return Fail(path.error());
  return Owner{row->uid, std::move(*path)};
}

net::Task<Result<Owner>> FindProcessName(std::string network, IP srcIP, uint16_t srcPort) {
  using W = detail::Waiter<Result<Owner>>;
  auto init = [network = std::move(network), srcIP, srcPort](auto handler) mutable {
    auto w = W::Make(std::move(handler), [](const W::Ptr& w) { w->Complete(Fail(ErrCanceled())); });
    asio::post(workers(), [w, network = std::move(network), srcIP = std::move(srcIP), srcPort] {
      if (!w->Pending()) return;
      w->Complete(findProcessName(network, srcIP, srcPort));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Owner>)>(
      std::move(init), asio::use_awaitable);
}

Result<std::string> FindPackageName(const constant::Metadata&) { return Fail(ErrPlatformNotSupport()); }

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

Result<std::string> getExecPathFromPID(uint32_t pid) {
  switch (pid) {
    case 0: return std::string(":System Idle Process");
    case 4: return std::string(":System");
  }
  return platform::procnet::ExePath(static_cast<int>(pid));
}

}  // namespace korvel::process
