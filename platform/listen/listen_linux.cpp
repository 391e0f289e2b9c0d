/*
 * Creates listening sockets and validates security-descriptor text. The TCP and UDP paths share
 * bound(), which turns an address into a bound descriptor; TCP then adds Fast Open and listens.
 * Local sockets take a pipe name through a hash to a path, and EnsureSocketDirectory() must have
 * made the directory before UnixSocket() binds there. The descriptor check is separate: a reader
 * eats the text from the left, and the first failure supplies the message. On the failure paths
 * after a socket has been made, it is closed before the error is returned.
 */
#include "platform/listen/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "korvel/common/base/format.h"
#include "platform/netif/netif.h"

namespace platform::listen {
using korvel::Error;
using korvel::ErrorFromErrno;
using korvel::Fail;
using korvel::Result;

namespace {

// Fills ss from addr; the length.
socklen_t toSockaddr(const korvel::AddrPort& addr, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  const auto& ip = addr.Addr();
  if (ip.Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(addr.Port());
    auto b = ip.As4();
    std::memcpy(&a->sin_addr, b.data(), 4);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(addr.Port());
  auto b = ip.As16();
  std::memcpy(&a->sin6_addr, b.data(), 16);
  return sizeof *a;
}

Error sysErr(std::string_view what, const korvel::AddrPort& addr, int err) {
  return korvel::Errorf("listen %s %s: %w", what, addr.String(), ErrorFromErrno(err));
}

Result<int> bound(int type, int proto, const korvel::AddrPort& addr, std::optional<bool> v6only) {
  sockaddr_storage ss;
  socklen_t len = toSockaddr(addr, ss);
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, proto);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  // Lets a restarted listener bind its TCP port while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Applies to IPv6 only; an unset value leaves the system default alone.
  if (ss.ss_family == AF_INET6 && v6only) {
    int v = *v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(ErrorFromErrno(err));
  }
  return fd;
}

}  // namespace

Result<int> TCPSocket(const korvel::AddrPort& addr, const TCPOptions& o) {
  int proto = o.mptcp && platform::netif::MultipathAvailable() ? platform::netif::kProtoMPTCP : 0;
  auto fd = bound(SOCK_STREAM, proto, addr, o.v6only);
  // A failed MPTCP attempt, whatever the cause, gets one retry as plain TCP. If the address is
  // simply taken, the retry fails as well and its error is the one reported.
  if (!fd && proto != 0) fd = bound(SOCK_STREAM, 0, addr, o.v6only);
  if (!fd) return Fail(sysErr("tcp", addr, fd.error().Code()));
  if (o.fastOpen) {
    int q = kFastOpenQueue;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_FASTOPEN, &q, sizeof q);
  }
  if (::listen(*fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(*fd);
    return Fail(sysErr("tcp", addr, err));
  }
  return fd;
}

Result<int> UDPSocket(const korvel::AddrPort& addr, std::optional<bool> v6only) {
  auto fd = bound(SOCK_DGRAM, 0, addr, v6only);
  if (!fd) return Fail(sysErr("udp", addr, fd.error().Code()));
  return fd;
}

bool FastOpenEnabled(int fd) {
  int q = 0;
  socklen_t n = sizeof q;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &q, &n) == 0 && q > 0;
}

bool IsMPTCP(int fd) {
  int p = 0;
  socklen_t n = sizeof p;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &p, &n) == 0 && p == platform::netif::kProtoMPTCP;
}

Result<std::string> EnsureSocketDirectory() {
  std::string dir;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    dir = std::string(rt) + "/tarvolen";
  } else {
    dir = (std::filesystem::temp_directory_path() / ("tarvolen-" + std::to_string(::geteuid()))).string();
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(korvel::Errorf("mkdir %s: %w", dir, ErrorFromErrno(errno)));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test
  // instead of leading elsewhere.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(korvel::Errorf("stat %s: %w", dir, ErrorFromErrno(errno)));
  // Under a shared temporary directory someone else may have made the name first.
  if (!S_ISDIR(st.st_mode)) return Fail(korvel::Errorf("%s is not a directory", dir));
  if (st.st_uid != ::geteuid()) return Fail(korvel::Errorf("%s belongs to another user", dir));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return Fail(korvel::Errorf("chmod %s: %w", dir, ErrorFromErrno(errno)));
  return dir;
}

std::string SocketPathForPipe(std::string_view pipeName) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(pipeName.data()), pipeName.size(), d.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // Ten bytes give twenty digits, high half first: 0xa7 becomes "a7". socketPathForPipe() in
  // platform/ipc keeps the same number of digits; changing only one of them would give a pipe name
  // two different paths.
  for (size_t i = 0; i < 10; ++i) {
    name.push_back(kHex[d[i] >> 4]);
    name.push_back(kHex[d[i] & 15]);
  }
  std::string dir;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    dir = std::string(rt) + "/tarvolen";
  } else {
    dir = (std::filesystem::temp_directory_path() / ("tarvolen-" + std::to_string(::geteuid()))).string();
  }
  return dir + "/" + name + ".sock";
}

Result<int> UnixSocket(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The size must stay below the array's, so that at least one zero byte from the initialisation
  // ends the path. With 108 bytes the longest accepted path has 107.
  if (path.size() >= sizeof a.sun_path) return Fail(korvel::Errorf("listen unix %s: path too long", path));
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  struct stat st {};
  // Bind fails on a name that exists, even when no process listens there any more. Only a socket
  // is removed; a regular file stays and makes bind fail.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // Created with no access for others from the first moment, then opened for the owner alone.
  mode_t old = ::umask(0177);
  // The mask turns 0777 into 0600. It applies to the whole process, so it is held for this call
  // alone and put back whatever the result.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  ::umask(old);
  if (rc == 0 && ::chmod(path.c_str(), 0600) != 0) {
    rc = -1;
    err = errno;
  }
  if (rc == 0 && ::listen(fd, SOMAXCONN) != 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    ::close(fd);
    return Fail(korvel::Errorf("listen unix %s: %w", path, ErrorFromErrno(err)));
  }
  return fd;
}

namespace {

// A small reader of the descriptor grammar; each step consumes what it recognised.
struct sddlReader {
  // The text still to be read: a view into the caller's string, which must outlive the reader.
  std::string_view s;
  std::string why;

  bool take(std::string_view p) {
    if (!s.starts_with(p)) return false;
    s.remove_prefix(p.size());
    return true;
  }

  static bool isAlias(std::string_view a) {
    static const std::set<std::string_view> kAliases = {
        "AA", "AC", "AN", "AO", "AP", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN", "CO", "CY", "DA",
        "DC", "DD", "DG", "DU", "EA", "ED", "EK", "ER", "ES", "HA", "HI", "IS", "IU", "KA", "LA", "LG", "LS",
        "LU", "LW", "ME", "MP", "MS", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU", "RA", "RC", "RD",
        "RE", "RM", "RO", "RS", "RU", "SA", "SI", "SO", "SS", "SU", "SY", "UD", "WD", "WR"};
    return kAliases.contains(a);
  }

  static bool isSid(std::string_view v) {
    if (v.size() == 2) return isAlias(v);
    // After the prefix come groups of digits joined by single dashes. `digit` tells whether the
    // last character was a digit, so "S-1-5-32-544" passes while "S-1-5-" and "S-1--5" fail.
    if (!v.starts_with("S-1-") || v.size() == 4) return false;
    bool digit = false;
    for (char c : v.substr(4)) {
      if (c == '-') {
        if (!digit) return false;
        digit = false;
      } else if (c >= '0' && c <= '9') {
        digit = true;
      } else {
        return false;
      }
    }
    return digit;
  }

  // The SID of an owner or group: up to the next component or the end.
  bool sid() {
    size_t n = 0;
    // A SID has no terminator of its own, so the scan stops at a component letter followed by a
    // colon. In "BAG:SY" it stops at n = 2, where "G:" begins, and leaves "BA" as the SID.
    while (n < s.size() && !(n + 1 < s.size() && s[n + 1] == ':' && std::string_view("OGDS").find(s[n]) != std::string_view::npos))
      ++n;
    auto v = s.substr(0, n);
    s.remove_prefix(n);
    if (!isSid(v)) return fail("bad SID \"" + std::string(v) + "\"");
    return true;
  }

  bool fail(std::string w) {
    // Keeps the first reason. The constant false lets callers fail and return in one statement.
    if (why.empty()) why = std::move(w);
    return false;
  }

  static bool codes(std::string_view v, const std::set<std::string_view>& known) {
    // Codes are two characters each with no separator, so "OICI" is read as "OI" and "CI". An
    // empty text passes; a caller that needs at least one code has to test for that itself.
    if (v.size() % 2) return false;
    for (size_t i = 0; i < v.size(); i += 2) {
      if (!known.contains(v.substr(i, 2))) return false;
    }
    return true;
  }

  static bool isGuid(std::string_view v) {
    // The object fields of an access entry may be left blank.
    if (v.empty()) return true;
    if (v.size() != 36) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? v[i] != '-' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
  }

  bool ace() {
    // The opening parenthesis has already been consumed by acl().
    size_t end = s.find(')');
    if (end == std::string_view::npos) return fail("unterminated access entry");
    auto body = s.substr(0, end);
    s.remove_prefix(end + 1);
    std::vector<std::string_view> f;
    // Empty fields are kept, since position gives a field its meaning: "A;;GA;;;SY" splits into
    // "A", "", "GA", "", "" and "SY".
    for (size_t p = 0;;) {
      size_t q = body.find(';', p);
      f.push_back(body.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
      if (q == std::string_view::npos) break;
      p = q + 1;
    }
    if (f.size() != 6 && f.size() != 7) return fail("access entry needs six fields");
    static const std::set<std::string_view> kTypes = {"A",  "D",  "OA", "OD", "AU", "AL", "OU", "OL",
                                                      "ML", "XA", "XD", "ZA", "XU", "RA", "SP"};
    static const std::set<std::string_view> kFlags = {"CI", "OI", "NP", "IO", "ID", "SA", "FA", "TP", "CR"};
    static const std::set<std::string_view> kRights = {"GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP", "WP",
                                                       "CC", "DC", "LC", "SW", "LO", "DT", "CR", "FA", "FR", "FW",
                                                       "FX", "KA", "KR", "KW", "KX", "NR", "NW", "NX"};
    if (!kTypes.contains(f[0])) return fail("unknown access entry type \"" + std::string(f[0]) + "\"");
    if (!codes(f[1], kFlags)) return fail("unknown access entry flags \"" + std::string(f[1]) + "\"");
    // Rights are either one hexadecimal number, such as "0x1F01FF", or a run of two-letter codes.
    // A bare "0x" is too short for the first form and is not a known code, so it is refused.
    bool hex = f[2].size() > 2 && (f[2].starts_with("0x") || f[2].starts_with("0X")) &&
               f[2].substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (f[2].empty() || (!hex && !codes(f[2], kRights))) return fail("unknown access rights \"" + std::string(f[2]) + "\"");
    if (!isGuid(f[3]) || !isGuid(f[4])) return fail("bad object type");
    if (!isSid(f[5])) return fail("bad SID \"" + std::string(f[5]) + "\"");
    return true;
  }

  bool acl() {
    // Flags may follow one another without a separator: "PAI(" is read as "P", then "AI", and the
    // loop ends at the parenthesis.
    while (!s.empty() && s[0] != '(') {
      if (!(take("NO_ACCESS_CONTROL") || take("AI") || take("AR") || take("P"))) {
        // A colon in second place suggests the next component, so a list without entries ends
        // here. In "D:S:" the first list stops before "S:"; a letter that starts no valid
        // component is left for the caller's final check.
        if (s.size() >= 2 && s[1] == ':') return true;
        return fail("unknown access list flags");
      }
    }
    while (take("(")) {
      if (!ace()) return false;
    }
    return true;
  }
};

}  // namespace

Error ParseSecurityDescriptor(std::string_view sddl) {
  sddlReader r{sddl, {}};
  bool any = false;
  bool ok = true;
  // Each component is optional, but the order is fixed: owner, group, DACL, SACL. The comma sets
  // `any` even when the component is bad, and a failure skips the rest.
  if (r.take("O:")) ok = r.sid(), any = true;
  if (ok && r.take("G:")) ok = r.sid(), any = true;
  if (ok && r.take("D:")) ok = r.acl(), any = true;
  if (ok && r.take("S:")) ok = r.acl(), any = true;
  // Catches repeated or misplaced components too: "G:SYO:BA" reads the group "SY" and leaves
  // "O:BA" over.
  if (ok && !r.s.empty()) ok = r.fail("unexpected text \"" + std::string(r.s) + "\"");
  if (ok && !any) ok = r.fail("empty descriptor");
  if (ok) return {};
  return korvel::Errorf("convert security descriptor %q: %s", std::string(sddl), r.why);
}

}  // namespace platform::listen
