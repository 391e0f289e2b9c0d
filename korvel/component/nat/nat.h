// The tunnel's NAT table: one entry per UDP flow (client address), holding the flow's packet sender and the
// local sockets and locks that transparent-proxy inbounds keep per flow; and the write-back target of a flow
// that follows the client's latest packet.
#pragma once

#include <condition_variable>
#include <mutex>

#include "korvel/common/xsync/map.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::constant {

// A per-address lock of a flow's local sockets.
class LocalConnLock {
 public:
  std::mutex Mu;
  std::condition_variable Cond;
};

}  // namespace korvel::constant

namespace korvel::nat {

class Table final : public constant::NatTable {
 public:
  // constant::NatTable
  bool AddForLocalConn(const std::string& lAddr, const std::string& rAddr, net::PacketConnPtr conn) override;
  void Delete(const std::string& key) override;
  void DeleteForLocalConn(const std::string& lAddr, const std::string& rAddr) override;
  void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) override;
  net::PacketConnPtr GetForLocalConn(const std::string& lAddr, const std::string& rAddr) override;
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  std::pair<constant::LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(const std::string& lAddr,
                                                                          const std::string& key) override;
  void RangeForLocalConn(const std::string& lAddr,
                         const std::function<bool(const std::string& key, const net::PacketConnPtr&)>& f) override;

  // The number of flows, for tests and logs.
  intptr_t Size() const { return m_.Size(); }

 private:
  struct entry {
    constant::PacketSenderPtr PacketSender;
    xsync::Map<std::string, net::PacketConnPtr> LocalUDPConnMap;
    xsync::Map<std::string, constant::LocalConnLockPtr> LocalLockMap;
  };
  std::shared_ptr<entry> find(const std::string& key) const;

  xsync::Map<std::string, std::shared_ptr<entry>> m_;
};

std::shared_ptr<Table> New();

class writeBackProxy final : public constant::WriteBackProxy {
 public:
  explicit writeBackProxy(constant::WriteBackerPtr wb) : wb_(std::move(wb)) {}
  net::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override;
  void UpdateWriteBack(constant::WriteBackerPtr wb) override { wb_.store(std::move(wb)); }

 private:
  std::atomic<constant::WriteBackerPtr> wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackerPtr wb);

}  // namespace korvel::nat
