/*
 * Builds rtnetlink requests in a byte buffer, sends them over a route socket and splits the
 * answers into messages. NlMsg updates the header's length with each append. Do and Dump share
 * exchange, which stamps a sequence number and reads until the matching end, while ReadEvents
 * takes whatever the subscribed groups deliver. Open has to succeed before any of these, and the
 * destructor closes the socket.
 */
#include "platform/tun/netlink.h"

#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::tun {

using korvel::Error;

namespace {
// Rounds up to a multiple of 4, the netlink alignment: 5 gives 8, and 8 stays 8.
constexpr size_t nlAlign(size_t n) { return (n + 3) & ~size_t{3}; }
nlmsghdr* header(std::vector<uint8_t>& b) { return reinterpret_cast<nlmsghdr*>(b.data()); }
}  // namespace

NlMsg::NlMsg(uint16_t type, uint16_t flags, const void* fixed, size_t fixedLen) {
  b_.resize(NLMSG_HDRLEN + nlAlign(fixedLen));
  auto* h = header(b_);
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  if (fixedLen > 0) std::memcpy(b_.data() + NLMSG_HDRLEN, fixed, fixedLen);
  h->nlmsg_len = static_cast<uint32_t>(b_.size());
}

// The buffer grows by the padded size, but rta_len holds the unpadded one: 5 bytes of data give
// rta_len 9 and 12 bytes of buffer. The header is looked up again afterwards because resize may
// move the buffer.
void NlMsg::Attr(uint16_t type, const void* data, size_t len) {
  const size_t at = b_.size();
  b_.resize(at + nlAlign(RTA_LENGTH(len)));
  auto* a = reinterpret_cast<rtattr*>(b_.data() + at);
  a->rta_type = type;
  a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  if (len > 0) std::memcpy(RTA_DATA(a), data, len);
  header(b_)->nlmsg_len = static_cast<uint32_t>(b_.size());
}

// Returns an offset, not a pointer, since later attributes may move the buffer. Pass it to EndNest
// once the inner attributes are in; until then the nest's length covers only its own header.
size_t NlMsg::BeginNest(uint16_t type) {
  const size_t at = b_.size();
  Attr(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return at;
}

void NlMsg::EndNest(size_t at) {
  reinterpret_cast<rtattr*>(b_.data() + at)->rta_len = static_cast<uint16_t>(b_.size() - at);
}

std::vector<uint8_t>& NlMsg::Bytes() { return b_; }
uint16_t NlMsg::Type() const { return reinterpret_cast<const nlmsghdr*>(b_.data())->nlmsg_type; }

void ForEachAttr(std::span<const uint8_t> payload, size_t fixedLen,
                 const std::function<void(uint16_t, std::span<const uint8_t>)>& f) {
  size_t off = nlAlign(fixedLen);
  while (off + sizeof(rtattr) <= payload.size()) {
    rtattr a;
    std::memcpy(&a, payload.data() + off, sizeof a);
    // A length below the header size would keep the walk from advancing, and one past the end
    // would read outside the payload; both end the walk.
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > payload.size()) return;
    // The nested flag is masked off so that callers can compare plain type numbers. The span
    // points into the payload and is not a copy.
    f(static_cast<uint16_t>(a.rta_type & ~NLA_F_NESTED),
      payload.subspan(off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    off += nlAlign(a.rta_len);
  }
}

Netlink::Netlink() = default;
Netlink::~Netlink() {
  if (fd_ >= 0) ::close(fd_);
}

Error Netlink::Open(uint32_t groups) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return Error::FromSystem(errno, std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    return Error::FromSystem(e, std::string("netlink bind: ") + std::strerror(e));
  }
  // Extended acknowledgements are optional: the result is ignored and the socket works without
  // them.
  const int on = 1;
  ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  return {};
}

Error Netlink::Do(NlMsg m) {
  auto r = exchange(m, false);
  return r ? Error() : r.error();
}

korvel::Result<std::vector<NlReply>> Netlink::Dump(NlMsg m) { return exchange(m, true); }

korvel::Result<std::vector<NlReply>> Netlink::exchange(NlMsg& m, bool dump) {
  auto& b = m.Bytes();
  auto* h = header(b);
  h->nlmsg_seq = seq_++;
  // The flag decides how the answer ends: a dump with NLMSG_DONE, a plain request with an
  // NLMSG_ERROR message whose code is 0.
  h->nlmsg_flags |= dump ? NLM_F_DUMP : NLM_F_ACK;
  const uint32_t seq = h->nlmsg_seq;
  if (::send(fd_, b.data(), b.size(), 0) < 0) {
    return korvel::Fail(Error::FromSystem(errno, std::string("netlink send: ") + std::strerror(errno)));
  }
  std::vector<NlReply> out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return korvel::Fail(Error::FromSystem(errno, std::string("netlink recv: ") + std::strerror(errno)));
    }
    size_t off = 0;
    while (off + NLMSG_HDRLEN <= static_cast<size_t>(n)) {
      nlmsghdr rh;
      std::memcpy(&rh, buf.data() + off, sizeof rh);
      if (rh.nlmsg_len < NLMSG_HDRLEN || off + rh.nlmsg_len > static_cast<size_t>(n)) break;
      const uint8_t* p = buf.data() + off + NLMSG_HDRLEN;
      const size_t plen = rh.nlmsg_len - NLMSG_HDRLEN;
      off += nlAlign(rh.nlmsg_len);
      // Skips messages that belong to another request.
      if (rh.nlmsg_seq != seq) continue;
      if (rh.nlmsg_type == NLMSG_DONE) return out;
      if (rh.nlmsg_type == NLMSG_ERROR) {
        // The kernel sends errno negated: -17 becomes code 17 (EEXIST), and 0 is the
        // acknowledgement.
        int code = 0;
        if (plen >= sizeof(int)) std::memcpy(&code, p, sizeof code);
        if (code == 0) return out;
        return korvel::Fail(Error::FromSystem(-code, std::strerror(-code)));
      }
      out.push_back({rh.nlmsg_type, std::vector<uint8_t>(p, p + plen)});
    }
    if (!dump && out.empty()) continue;
  }
}

// There is no request to match, so sequence numbers are not looked at. The errno is kept as the
// code, by which the monitor's loop recognises ENOBUFS.
korvel::Result<std::vector<NlReply>> Netlink::ReadEvents() {
  std::vector<uint8_t> buf(1 << 16);
  ssize_t n;
  do {
    n = ::recv(fd_, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return korvel::Fail(Error::FromSystem(errno, std::strerror(errno)));
  std::vector<NlReply> out;
  size_t off = 0;
  while (off + NLMSG_HDRLEN <= static_cast<size_t>(n)) {
    nlmsghdr rh;
    std::memcpy(&rh, buf.data() + off, sizeof rh);
    if (rh.nlmsg_len < NLMSG_HDRLEN || off + rh.nlmsg_len > static_cast<size_t>(n)) break;
    const uint8_t* p = buf.data() + off + NLMSG_HDRLEN;
    out.push_back({rh.nlmsg_type, std::vector<uint8_t>(p, p + rh.nlmsg_len - NLMSG_HDRLEN)});
    off += nlAlign(rh.nlmsg_len);
  }
  return out;
}

}  // namespace platform::tun
