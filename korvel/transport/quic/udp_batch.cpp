/*
 * Moves UDP datagrams in batches between QUIC and a Linux socket, using recvmmsg and sendmmsg,
 * with GRO to read and GSO to send several datagrams as one buffer. Of duplicates the descriptor
 * of a raw packet connection and finds out what the kernel supports. Receive and Send try the
 * system call first and suspend in Impl::wait only when it would block, then try again. One mutex
 * covers the system calls, the start of a wait and Close, so the descriptor cannot be closed in
 * the middle of any of them.
 */
#include "korvel/transport/quic/udp_batch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "platform/net/socket.h"

#ifndef UDP_SEGMENT
// Used where the system headers lack the name; whether the running kernel knows the option is
// found out by setsockopt in Of.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace korvel::quic {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr size_t kSlots = 32;             // datagrams per recvmmsg
constexpr size_t kSlotSize = 65536;       // a GRO read holds up to 64 KiB
constexpr size_t kMaxSegments = 64;       // the kernel's limit of one GSO send
constexpr size_t kMaxGSOBytes = 65000;    // below the 64 KiB of one UDP datagram with its headers
constexpr size_t kSendBatch = 64;         // messages per sendmmsg
// Send writes at most two control messages, an int for ECN and a 16-bit segment size, which fit
// with room to spare.
constexpr size_t kCmsgSpace = 128;

auto tok = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct BatchSocket::Impl {
  explicit Impl(udp::socket s, int fam) : sock(std::move(s)), family(fam) {}
  std::mutex mu;
  udp::socket sock;
  int family;
  bool closed = false;
  // Receive state: one slot per message.
  std::vector<uint8_t> rbuf = std::vector<uint8_t>(kSlots * kSlotSize);
  std::array<mmsghdr, kSlots> rmsgs{};
  std::array<iovec, kSlots> riov{};
  std::array<sockaddr_storage, kSlots> rnames{};
  std::array<std::array<uint8_t, kCmsgSpace>, kSlots> rctl{};

  int fd() const { return const_cast<udp::socket&>(sock).native_handle(); }

  // Waits until the socket is readable (or writable); false once closed. The wait starts under the lock, so that
  // a Close from another task never meets it half begun.
  net::Task<bool> wait(udp::socket::wait_type w) {
    auto init = [this, w](auto handler) {
      std::lock_guard lk(mu);
      if (closed) {
        // The handler is posted rather than called here: calling it could resume the coroutine at
        // once, and that takes mu again while this lock is still held.
        auto ex = asio::get_associated_executor(handler, runtime::Executor());
        asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::bad_descriptor); });
        return;
      }
      sock.async_wait(w, std::move(handler));
    };
    auto [ec] = co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(init, tok);
    std::lock_guard lk(mu);
    // A Close during the wait is caught by reading closed again under the lock. A wake-up without
    // data does no harm, since the callers repeat their non-blocking call and come back here.
    co_return !closed && (!ec || ec == asio::error::try_again || ec == asio::error::would_block);
  }
};

BatchSocket::BatchSocket(std::unique_ptr<Impl> impl, Options opt) : impl_(std::move(impl)), opt_(opt) {}

BatchSocket::~BatchSocket() { Close(); }

std::shared_ptr<BatchSocket> BatchSocket::Of(const net::PacketConnPtr& pc, Options opt) {
  if (!pc || pc->Upstream()) return nullptr;
  auto* raw = dynamic_cast<net::RawConn*>(pc.get());
  if (!raw) return nullptr;
  int dup = -1, family = 0;
  auto e = raw->Control([&](int fd) {
    int type = 0;
    socklen_t tl = sizeof type;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) return;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return;
    family = ss.ss_family;
    // The duplicate gives BatchSocket a descriptor of its own to close, apart from the one pc
    // holds. Both still refer to one socket, so the options set below act on pc too. Each early
    // return above leaves dup at -1, which is refused below.
    dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  });
  if (e || dup < 0) return nullptr;
  int fd = dup;
  // Never fragmented (RFC 9000 §14): a datagram beyond the path fails to send rather than going out in pieces,
  // so that a probe too large is lost. The system's own path MTU guess does not cap the probes.
  int probe = IP_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  if (family == AF_INET6) {
    int probe6 = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
  }
  EnlargeSocketBuffers(fd);
  int one = 1;
  if (opt.ecn) {
    bool ok = ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one) == 0;
    // An IPv6 socket can also carry IPv4 traffic in mapped form, so both options are tried and one
    // success is enough. If none succeeds, opt.ecn turns false, Send sets no marks and Receive
    // reports NotECT.
    if (family == AF_INET6) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one) == 0 || ok;
    opt.ecn = ok;
  }
  boost::system::error_code ec;
  udp::socket s(runtime::Executor());
  s.assign(family == AF_INET ? udp::v4() : udp::v6(), fd, ec);
  // Until assign succeeds the socket object does not own fd, so it has to be closed by hand;
  // afterwards sock closes it.
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  s.non_blocking(true, ec);
  auto b = std::shared_ptr<BatchSocket>(new BatchSocket(std::make_unique<Impl>(std::move(s), family), opt));
  if (opt.batch) {
    int zero = 0;
    // A segment size of zero only tests for support and leaves ordinary sends unsegmented; Send
    // gives the real size with each message. The GRO call below does switch joined reads on.
    b->gso_ = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
    b->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  auto& m = *b->impl_;
  for (size_t i = 0; i < kSlots; ++i) {
    // Each slot points into rbuf for the life of the socket, so rbuf must never be resized after
    // this.
    m.riov[i] = {m.rbuf.data() + i * kSlotSize, kSlotSize};
  }
  return b;
}

void BatchSocket::Close() {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

std::vector<std::span<const uint8_t>> BatchSocket::Segments(std::span<const uint8_t> d, size_t segment) {
  std::vector<std::span<const uint8_t>> out;
  if (segment == 0 || segment >= d.size()) {
    if (!d.empty()) out.push_back(d);
    return out;
  }
  // The last piece may be shorter: 3000 bytes with a segment of 1200 give 1200, 1200 and 600. The
  // spans point into d and own nothing.
  for (size_t off = 0; off < d.size(); off += segment) out.push_back(d.subspan(off, std::min(segment, d.size() - off)));
  return out;
}

namespace {

// The low two bits of the TOS or traffic class byte carry the ECN codepoint: 0xb9 gives 1.
ECN ecnOf(int tos) { return ECN(tos & 3); }

}  // namespace

net::Task<Error> BatchSocket::Receive(std::vector<In>& out) {
  auto& m = *impl_;
  const size_t vlen = opt_.batch ? kSlots : 1;
  for (;;) {
    int n;
    {
      // The lock is held from the read until the datagrams are copied out, because the slots are
      // shared by all calls of Receive.
      std::lock_guard lk(m.mu);
      if (m.closed) co_return ErrNetClosing();
      for (size_t i = 0; i < vlen; ++i) {
        msghdr& h = m.rmsgs[i].msg_hdr;
        // The kernel overwrites the name length, control length and flags on each read, so the
        // headers are set up afresh every time round.
        h = msghdr{};
        h.msg_name = &m.rnames[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &m.riov[i];
        h.msg_iovlen = 1;
        h.msg_control = m.rctl[i].data();
        h.msg_controllen = kCmsgSpace;
        m.rmsgs[i].msg_len = 0;
      }
      do {
        n = ::recvmmsg(m.fd(), m.rmsgs.data(), unsigned(vlen), MSG_DONTWAIT, nullptr);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // Errors queued by earlier sends (an unreachable port, say) concern no datagram of ours to read.
        if (errno == EBADF) co_return ErrNetClosing();
        n = 0;
        continue;
      }
      for (int i = 0; i < n; ++i) {
        msghdr& h = m.rmsgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;  // larger than a slot: never handed on cut short
        size_t segment = 0;
        ECN mark = ECN::NotECT;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS) &&
              c->cmsg_len >= CMSG_LEN(1)) {
            mark = ecnOf(*CMSG_DATA(c));
          } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int v;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            mark = ecnOf(v);
          } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int v;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            segment = size_t(std::max(v, 0));
          }
        }
        if (!opt_.ecn) mark = ECN::NotECT;
        HostPort from = platform::net::HostPortFromSockaddr(&m.rnames[i]);
        std::span<const uint8_t> d(static_cast<const uint8_t*>(m.riov[i].iov_base), m.rmsgs[i].msg_len);
        // One GRO read becomes several entries with the same sender and mark. The bytes are copied
        // because the next read reuses the slot.
        for (auto seg : Segments(d, segment)) out.push_back({Bytes(seg.begin(), seg.end()), from, mark});
      }
    }
    if (n > 0 && !out.empty()) co_return Error{};
    // Messages came but none was usable, being cut short or empty: read again at once, as more may
    // be queued.
    if (n > 0) continue;
    if (!co_await m.wait(udp::socket::wait_read)) co_return ErrNetClosing();
  }
}

namespace {

// The destination as the socket's family takes it: an IPv4 address on an IPv6 socket goes mapped.
socklen_t toSockaddr(const HostPort& to, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  auto a = to.Addr().ToAsio();
  if (family == AF_INET6 && a.is_v4()) a = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  if (family == AF_INET && a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  udp::endpoint ep(a, to.Port());
  std::memcpy(&ss, ep.data(), ep.size());
  return socklen_t(ep.size());
}

}  // namespace

net::Task<Error> BatchSocket::Send(std::span<const Out> out) {
  auto& m = *impl_;
  // One message: a run of datagrams to one address with one codepoint, all of one size but a shorter last.
  struct Msg {
    size_t first, count, bytes, segment;
  };
  std::vector<Msg> msgs;
  for (size_t i = 0; i < out.size();) {
    Msg g{i, 1, out[i].len, out[i].len};
    bool contiguous = true;
    // A run must be adjacent in memory, since one iovec covers it, and only its last datagram may
    // be shorter. Adjacent lengths 1200, 1200, 500, 1200 to one address give a message of three
    // with 2900 bytes, then one of its own. At 1200 bytes each, kMaxGSOBytes ends a run at 54
    // datagrams, before kMaxSegments does.
    while (gso_ && i + g.count < out.size() && g.count < kMaxSegments) {
      const Out& nx = out[i + g.count];
      const Out& pv = out[i + g.count - 1];
      contiguous = pv.data + pv.len == nx.data;
      if (!contiguous || nx.len > g.segment || pv.len != g.segment || !(nx.to == out[i].to) || nx.ecn != out[i].ecn ||
          g.bytes + nx.len > kMaxGSOBytes)
        break;
      g.bytes += nx.len;
      ++g.count;
    }
    msgs.push_back(g);
    i += g.count;
  }
  std::vector<mmsghdr> hdrs(std::min(msgs.size(), kSendBatch));
  std::vector<iovec> iovs(hdrs.size());
  std::vector<sockaddr_storage> names(hdrs.size());
  std::vector<std::array<uint8_t, kCmsgSpace>> ctl(hdrs.size());
  size_t next = 0;
  while (next < msgs.size()) {
    // The header arrays keep their first size even if a split below lengthens msgs; what does not
    // fit goes out on a later turn.
    size_t k = std::min(msgs.size() - next, opt_.batch ? hdrs.size() : size_t{1});
    for (size_t j = 0; j < k; ++j) {
      const Msg& g = msgs[next + j];
      const Out& o = out[g.first];
      mmsghdr& mh = hdrs[j];
      mh = mmsghdr{};
      iovs[j] = {const_cast<uint8_t*>(o.data), g.bytes};
      mh.msg_hdr.msg_iov = &iovs[j];
      mh.msg_hdr.msg_iovlen = 1;
      mh.msg_hdr.msg_name = &names[j];
      mh.msg_hdr.msg_namelen = toSockaddr(o.to, m.family, names[j]);
      size_t used = 0;
      auto* cbuf = ctl[j].data();
      std::memset(cbuf, 0, kCmsgSpace);
      mh.msg_hdr.msg_control = cbuf;
      // The full space is declared first because the CMSG macros check against it, and the buffer
      // is zeroed because CMSG_NXTHDR may look at the next header. The length is cut to what was
      // used once both messages are in.
      mh.msg_hdr.msg_controllen = kCmsgSpace;
      cmsghdr* c = CMSG_FIRSTHDR(&mh.msg_hdr);
      if (opt_.ecn && o.ecn != ECN::NotECT) {
        int tos = int(o.ecn);
        // An IPv4 destination takes IP_TOS, on an IPv6 socket too.
        c->cmsg_level = m.family == AF_INET || o.to.Addr().Unmap().Is4() ? IPPROTO_IP : IPPROTO_IPV6;
        c->cmsg_type = c->cmsg_level == IPPROTO_IP ? IP_TOS : IPV6_TCLASS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
        used += CMSG_SPACE(sizeof(int));
        c = CMSG_NXTHDR(&mh.msg_hdr, c);
      }
      if (g.count > 1) {
        uint16_t seg = uint16_t(g.segment);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof seg);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        used += CMSG_SPACE(sizeof seg);
      }
      mh.msg_hdr.msg_controllen = used;
      if (used == 0) mh.msg_hdr.msg_control = nullptr;
    }
    int n;
    int err = 0;
    {
      std::lock_guard lk(m.mu);
      if (m.closed) co_return ErrNetClosing();
      do {
        n = ::sendmmsg(m.fd(), hdrs.data(), unsigned(k), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      // Saved at once, before unlocking or another call can change errno.
      if (n < 0) err = errno;
    }
    if (n > 0) {
      // sendmmsg may stop early and return the number sent. The message that stopped it comes
      // first in the next call, so a failure with n < 0 concerns msgs[next].
      next += size_t(n);
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      if (!co_await m.wait(udp::socket::wait_write)) co_return ErrNetClosing();
      continue;
    }
    if (err == EBADF) co_return ErrNetClosing();
    const Msg& g = msgs[next];
    if (g.count > 1 && (err == EIO || err == EINVAL || err == EOPNOTSUPP)) {
      // The device cannot segment: from now on one datagram per message, this run included.
      gso_ = false;
      // The split is built before the erase because g refers into msgs. A run of three at index 5
      // becomes single messages at 5, 6 and 7; a single one never enters this branch again, so the
      // loop moves on.
      std::vector<Msg> split;
      for (size_t j = 0; j < g.count; ++j) split.push_back({g.first + j, 1, out[g.first + j].len, out[g.first + j].len});
      msgs.erase(msgs.begin() + ptrdiff_t(next));
      msgs.insert(msgs.begin() + ptrdiff_t(next), split.begin(), split.end());
      continue;
    }
    ++next;  // refused (too large for the path, no route): lost like any datagram
  }
  // Refused datagrams were skipped, so the empty error does not mean that all went out; only a
  // closed socket makes Send fail.
  co_return Error{};
}

void EnlargeSocketBuffers(int fd) {
  // 8 MiB for each direction. The kernel may grant less, and the results are ignored because the
  // socket works with smaller buffers too.
  int buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
}

}  // namespace korvel::quic
