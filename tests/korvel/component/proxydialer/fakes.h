// A proxy, its packet connection and a tunnel for dialer tests: the proxy hands its dials to functions the
// test sets and remembers the metadata it was given.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/constant/iface/adapters.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::testing {

using constant::MetadataPtr;
using net::Task;

// Reads end at once with EOF and writes stay in memory. The members are plain and unlocked, so a
// test inspects them only after the call it awaited has returned.
class fakePacketConn final : public constant::PacketConn {
 public:
  // Stands in for name resolution. It answers by writing DstIP through the pointer it is given;
  // left unset, ResolveUDP reports success and leaves the metadata as it was.
  std::function<Task<Error>(MetadataPtr)> resolve;
  std::vector<std::pair<std::string, HostPort>> written;
  bool closed = false;

  Task<net::PacketRead> WaitReadFrom() override {
    net::PacketRead r;
    r.err = ErrEOF();
    co_return r;
  }
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    // Copies the bytes, since the span only borrows the caller's buffer, which may be gone when
    // the test compares them.
    written.emplace_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()), to);
    co_return b.size();
  }
  Error Close() override {
    // Nothing sets this back to false, so a test that uses one connection for several dials must
    // check for an open connection before the dial that closes it.
    closed = true;
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  Task<Error> ResolveUDP(ContextPtr, MetadataPtr m) override {
    if (resolve) co_return co_await resolve(std::move(m));
    co_return Error();
  }
};

class fakeProxy final : public constant::Proxy {
 public:
  using StreamFn = std::function<Task<Result<constant::ConnPtr>>(ContextPtr, MetadataPtr)>;
  using PacketFn = std::function<Task<Result<constant::PacketConnPtr>>(ContextPtr, MetadataPtr)>;

  explicit fakeProxy(std::string name) : name_(std::move(name)) {}
  // Set this before dialing. A dial without it fails with an error, but is still added to seen.
  StreamFn onDial;
  PacketFn onListen;
  std::vector<MetadataPtr> seen;  // a copy of the metadata of each dial, as the proxy received it

  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override {
    // Recorded first, because m is moved into the test's function below and because a dial that
    // then fails must count too.
    record(m);
    if (!onDial) co_return Fail("no stream dials here");
    co_return co_await onDial(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const MetadataPtr&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override {
    record(m);
    if (!onListen) co_return Fail("no packet dials here");
    co_return co_await onListen(std::move(ctx), std::move(m));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType{}; }
  constant::ProxyPtr Unwrap(const MetadataPtr&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0xFFFF; }
  Task<Result<uint16_t>> URLTest(ContextPtr, std::string, utils::IntRanges<uint16_t>) override {
    co_return Fail("no tests here");
  }

 private:
  void record(const MetadataPtr& m) {
    std::lock_guard lk(mu_);
    // Stores a clone rather than the pointer, so an address that a resolve function writes into
    // the metadata later does not appear in what the proxy was given.
    seen.push_back(m->Clone());
  }
  std::string name_;
  std::mutex mu_;
};

// Only the proxy table works here; connections and packets handed over are dropped.
class fakeTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr, MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
  // Returns a copy made under the lock, so the caller can search it while Set installs another
  // table.
  std::map<std::string, constant::ProxyPtr> Proxies() const override {
    std::lock_guard lk(mu_);
    return proxies_;
  }
  // Replaces the whole table instead of merging: a name missing from the new one is gone, which is
  // how tests imitate a reload.
  void Set(std::map<std::string, constant::ProxyPtr> table) {
    std::lock_guard lk(mu_);
    proxies_ = std::move(table);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, constant::ProxyPtr> proxies_;
};

}  // namespace korvel::testing
