/*
 * Finds which user owns the far end of a loopback TCP connection by asking the kernel over netlink
 * for the socket whose addresses and ports mirror ours. Any failed step, an address that is not
 * IPv4 or a reply that does not match gives an empty result, which route answers with 401.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helper/service/hub/hub.h"

namespace helper::hub {

std::optional<uid_t> loopbackPeerUid(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) return {};
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return {};
  if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return {};

  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return {};
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the socket's TCP state does not limit the lookup.
  ask.req.idiag_states = ~0u;
  // The caller's own socket: its local end is our peer, its remote end is us.
  ask.req.id.idiag_sport = peer.sin_port;
  ask.req.id.idiag_dport = self.sin_port;
  ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = self.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = recv(nl, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // An error reply carries another message type and ends here with uid still empty.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The addresses and ports are compared again, so a reply about a different socket yields no
      // uid.
      if (msg->id.idiag_sport == peer.sin_port && msg->id.idiag_dport == self.sin_port &&
          msg->id.idiag_src[0] == peer.sin_addr.s_addr && msg->id.idiag_dst[0] == self.sin_addr.s_addr) {
        uid = msg->idiag_uid;
      }
      break;
    }
  }
  close(nl);
  return uid;
}

}  // namespace helper::hub
