#include "korvel/component/process/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/common/base/waiter.h"
#include "platform/procnet/procnet.h"

namespace korvel::process {

namespace asio = boost::asio;
namespace pn = platform::procnet;

namespace {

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

Result<std::string> getExecPathFromPID(uint32_t pid) {
  switch (pid) {
    case 0: return std::string(":System Idle Process");
    case 4: return std::string(":System");
  }
  return platform::procnet::ExePath(static_cast<int>(pid));
}

}  // namespace korvel::process
