// What a relay between a mieru client and server saw, opened with the user's keys: the segments' metadata of
// UDP datagrams and of the two byte streams of a TCP connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "korvel/ntp/time.h"
#include "korvel/transport/mieru/protocol.h"

namespace korvel::mieru::wirelog {

inline std::array<Key, 3> keysOf(const std::string& user, const std::string& password) {
  return KeysAround(HashPassword(password, user), ntp::Now());
}

// One datagram's metadata, under whichever of the keys opens it.
inline std::optional<Metadata> openDatagram(const std::array<Key, 3>& keys, const std::vector<uint8_t>& d) {
  if (d.size() < NonceSize + SealedMetadataSize) return std::nullopt;
  Nonce n;
  std::memcpy(n.data(), d.data(), NonceSize);
  uint8_t plain[MetadataSize];
  for (const auto& k : keys) {
    if (!Open(k, n, std::span(d).subspan(NonceSize, SealedMetadataSize), plain)) continue;
    auto md = DecodeMetadata(std::span<const uint8_t, MetadataSize>(plain), ntp::Now());
    if (md) return *md;
  }
  return std::nullopt;
}

// The metadata of the segments of one direction of a TCP underlay, as far as they are complete; the key is the
// one that opens the first block (found is set to it), or the given one.
inline std::vector<Metadata> openStream(const std::array<Key, 3>& keys, const std::vector<uint8_t>& b,
                                        std::optional<Key>& found) {
  std::vector<Metadata> out;
  if (b.size() < NonceSize) return out;
  Nonce n;
  std::memcpy(n.data(), b.data(), NonceSize);
  size_t off = NonceSize;
  uint8_t plain[MetadataSize];
  while (off + SealedMetadataSize <= b.size()) {
    auto block = std::span(b).subspan(off, SealedMetadataSize);
    if (!found) {
      for (const auto& k : keys)
        if (Open(k, n, block, plain)) {
          found = k;
          break;
        }
      if (!found) break;
    } else if (!Open(*found, n, block, plain)) {
      break;
    }
    Increment(n);
    auto md = DecodeMetadata(std::span<const uint8_t, MetadataSize>(plain), ntp::Now());
    if (!md) break;
    off += SealedMetadataSize + md->PrefixLen + (md->PayloadLen ? md->PayloadLen + TagSize : 0) + md->SuffixLen;
    if (md->PayloadLen) Increment(n);
    if (off > b.size()) break;
    out.push_back(*md);
  }
  return out;
}

// A UDP socket connected to 127.0.0.1:port.
inline int udpTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}
inline int tcpTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A UDP relay in front of 127.0.0.1:port, one upstream socket per client address; each datagram is dropped with
// probability drop, or else held back behind the next one of its direction with probability hold, and logged.
class lossyRelay {
 public:
  struct seen {
    bool toServer, dropped;
    std::vector<uint8_t> packet;
    std::chrono::steady_clock::time_point at;
  };
  lossyRelay(uint16_t port, double drop = 0, double hold = 0, uint32_t seed = 1)
      : port_(port), drop_(drop), hold_(hold), rng_(seed) {
    down_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(down_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(down_, reinterpret_cast<sockaddr*>(&a), &n);
    relayPort_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~lossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(down_);
    for (auto& [_, c] : clients_) ::close(c.up);
  }
  uint16_t Port() const { return relayPort_; }
  std::vector<seen> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  struct client {
    sockaddr_in addr;
    int up;
    std::vector<uint8_t> held[2];
  };
  void run() {
    std::vector<uint8_t> buf(65536);
    std::uniform_real_distribution<double> u(0, 1);
    auto pass = [&](client& c, bool toServer, const std::vector<uint8_t>& p) {
      if (toServer) ::send(c.up, p.data(), p.size(), 0);
      else ::sendto(down_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr);
    };
    while (!stop_) {
      std::vector<pollfd> fds{{down_, POLLIN, 0}};
      std::vector<uint64_t> keys{0};
      for (auto& [k, c] : clients_) {
        fds.push_back({c.up, POLLIN, 0});
        keys.push_back(k);
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) {
        for (auto& [_, c] : clients_)
          for (int d = 0; d < 2; ++d)
            if (!c.held[d].empty()) pass(c, d == 0, c.held[d]), c.held[d].clear();
        continue;
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        const bool toServer = i == 0;
        uint64_t key = keys[i];
        if (toServer) {
          key = uint64_t{from.sin_addr.s_addr} << 16 | from.sin_port;
          if (!clients_.count(key)) clients_[key] = client{from, udpTo(port_), {}};
        }
        auto& c = clients_[key];
        std::vector<uint8_t> pkt(buf.begin(), buf.begin() + n);
        const bool drop = u(rng_) < drop_;
        {
          std::lock_guard lk(mu_);
          log_.push_back({toServer, drop, pkt, std::chrono::steady_clock::now()});
        }
        if (drop) continue;
        auto& held = c.held[toServer ? 0 : 1];
        if (held.empty() && u(rng_) < hold_) {
          held = std::move(pkt);
          continue;
        }
        pass(c, toServer, pkt);
        if (!held.empty()) pass(c, toServer, held), held.clear();
      }
    }
  }

  uint16_t port_, relayPort_ = 0;
  double drop_, hold_;
  std::mt19937 rng_;
  int down_ = -1;
  std::map<uint64_t, client> clients_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<seen> log_;
  std::thread thread_;
};

}  // namespace korvel::mieru::wirelog
