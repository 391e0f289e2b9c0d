/*
 * Maps a flow's key to a shared entry and reaches the flow's local sockets and locks through it.
 * Only GetOrCreate adds an entry; the local-connection methods look it up with find and do nothing
 * when the flow is absent. The write-back proxy is separate: it forwards each packet to whichever
 * target was stored last.
 */
#include "korvel/component/nat/nat.h"

namespace korvel::nat {

// The returned pointer keeps the entry alive, so a caller can finish its work on it although
// Delete removes the flow meanwhile.
std::shared_ptr<Table::entry> Table::find(const std::string& key) const {
  auto [e, ok] = m_.Load(key);
  return ok ? e : nullptr;
}

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(const std::string& key,
                                                              const std::function<constant::PacketSenderPtr()>& maker) {
  auto [e, loaded] = m_.LoadOrStoreFn(key, [&maker] {
    auto n = std::make_shared<entry>();
    n->PacketSender = maker();
    return n;
  });
  // The flag is true when the entry was already there, in which case the sender is the earlier
  // one.
  return {e->PacketSender, loaded};
}

void Table::Delete(const std::string& key) { m_.Delete(key); }

net::PacketConnPtr Table::GetForLocalConn(const std::string& lAddr, const std::string& rAddr) {
  auto e = find(lAddr);
  if (!e) return nullptr;
  auto [pc, ok] = e->LocalUDPConnMap.Load(rAddr);
  return ok ? pc : nullptr;
}

bool Table::AddForLocalConn(const std::string& lAddr, const std::string& rAddr, net::PacketConnPtr conn) {
  auto e = find(lAddr);
  if (!e) return false;
  e->LocalUDPConnMap.Store(rAddr, std::move(conn));
  return true;
}

void Table::DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) {
  if (auto e = find(lAddr)) e->LocalUDPConnMap.Delete(rAddr);
}

void Table::RangeForLocalConn(const std::string& lAddr,
                              const std::function<bool(const std::string& key, const net::PacketConnPtr&)>& f) {
  auto e = find(lAddr);
  if (!e) return;
  e->LocalUDPConnMap.Range([&f](const std::string& k, const net::PacketConnPtr& v) { return f(k, v); });
}

std::pair<constant::LocalConnLockPtr, bool> Table::GetOrCreateLockForLocalConn(const std::string& lAddr,
                                                                              const std::string& key) {
  auto e = find(lAddr);
  // A newly made lock also comes with false, so a caller must test the pointer to recognise an
  // absent flow.
  if (!e) return {nullptr, false};
  auto [l, loaded] = e->LocalLockMap.LoadOrStoreFn(key, [] { return std::make_shared<constant::LocalConnLock>(); });
  return {l, loaded};
}

void Table::DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) {
  if (auto e = find(lAddr)) e->LocalLockMap.Delete(key);
}

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

net::Task<Result<size_t>> writeBackProxy::WriteBack(std::span<const std::byte> b, HostPort addr) {
  // The local copy keeps this target alive across the suspension, even if UpdateWriteBack replaces
  // it before the write ends.
  auto wb = wb_.load();
  if (!wb) co_return Fail("no write-back target");
  co_return co_await wb->WriteBack(b, std::move(addr));
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackerPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace korvel::nat
