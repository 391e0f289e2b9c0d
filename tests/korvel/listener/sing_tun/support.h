// Shared pieces of the TUN tests: a DNS service with fixed answers, a device over a socket pair, a recording
// tunnel.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <mutex>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/component/resolver/relay.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/constant/metadata.h"
#include "platform/tun/tun.h"

namespace korvel::listener::sing_tun::testing {

// Answers every A query with one address; held answers wait until Release.
class fixedDns final : public resolver::Service {
 public:
  explicit fixedDns(std::array<uint8_t, 4> addr, bool hold = false) : addr_(addr), hold_(hold) {}
  net::Task<Result<std::vector<uint8_t>>> ServeMsg(ContextPtr, std::vector<uint8_t> q) override {
    served.fetch_add(1);
    if (hold_) co_await gate_.Recv();
    if (q.size() < 12) co_return Fail("short query");
    // The question alone: an EDNS record of the query stays out of the answer.
    size_t end = 12;
    while (end < q.size() && q[end] != 0) end += q[end] + 1u;
    end += 5;
    if (end > q.size()) co_return Fail("short question");
    std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<long>(end));
    r[10] = r[11] = 0;
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = 1;  // one answer
    const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    r.insert(r.end(), std::begin(rr), std::end(rr));
    r.insert(r.end(), addr_.begin(), addr_.end());
    co_return r;
  }
  void Release() { gate_.Close(); }
  std::atomic<int> served{0};

 private:
  std::array<uint8_t, 4> addr_;
  bool hold_;
  Chan<bool> gate_;
};

// One A query for name, in wire form.
inline std::vector<uint8_t> aQuery(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// A device whose packets go through a datagram socket pair: the test holds the other end.
class pairDevice final : public platform::tun::Device {
 public:
  explicit pairDevice(std::string name) : name_(std::move(name)) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) == 0) {
      fd_ = sv[0];
      peer_ = sv[1];
    }
    timeval tv{3, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~pairDevice() override {
    Close();
    if (peer_ >= 0) ::close(peer_);
  }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_; }
  uint32_t MTU() const override { return 9000; }
  korvel::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    *closedFlag = true;
    closed = true;
    return {};
  }
  int Peer() const { return peer_; }
  // The next packet the stack wrote; empty after 3 s without one.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> b(65536);
    const ssize_t n = ::recv(peer_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  void Send(const std::vector<uint8_t>& pkt) { (void)!::send(peer_, pkt.data(), pkt.size(), 0); }
  bool closed = false;
  // Outlives the device: whether it was closed before it went.
  std::shared_ptr<std::atomic<bool>> closedFlag = std::make_shared<std::atomic<bool>>(false);

 private:
  std::string name_;
  int fd_ = -1;
  int peer_ = -1;
};

// Keeps the records of what reached it; streams are closed, packets dropped.
class recordingTunnel final : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    note(m);
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    note(m);
    p->Drop();
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
  std::vector<constant::MetadataPtr> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void note(constant::MetadataPtr m) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(m));
  }
  std::mutex mu_;
  std::vector<constant::MetadataPtr> seen_;
};

}  // namespace korvel::listener::sing_tun::testing
