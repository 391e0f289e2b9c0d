/*
 * Links sockets to processes by reading the text tables and symbolic links the kernel offers under
 * /proc. ReadTable turns each well-formed line into a Row through ParseLine; a row's inode can
 * then go to FindInodeOwner, and the pid it returns to ExePath. The steps share no state, so a
 * process may exit between two of them. The root parameter lets the same code run over a prepared
 * directory tree.
 */
#include "platform/procnet/procnet.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>

namespace platform::procnet {

namespace {

// Skips leading spaces, so padded columns count as one separator. At the end of the line it
// returns an empty field, which parseNum then rejects.
std::string_view nextField(std::string_view& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  size_t e = s.find(' ');
  auto f = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return f;
}

template <class T>
bool parseNum(std::string_view s, T& out, int base) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // The whole field must be consumed and fit T, so "12x" and a port above FFFF both fail.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The kernel prints each 32-bit word of the address as a number in host order.
bool parseAddr(std::string_view hex, bool v6, korvel::IP& out) {
  size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  uint8_t bytes[16];
  for (size_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    if (!parseNum(hex.substr(i * 8, 8), w, 16)) return false;
    // Copying the word's memory restores network byte order: on a little-endian machine "0100007F"
    // becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes + i * 4, &w, 4);
  }
  out = korvel::IP::FromBytes(bytes, words * 4);
  return true;
}

const char* tableName(Table t) {
  switch (t) {
    case Table::TCP: return "tcp";
    case Table::TCP6: return "tcp6";
    case Table::UDP: return "udp";
    case Table::UDP6: return "udp6";
  }
  return "";
}

struct dirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using dirPtr = std::unique_ptr<DIR, dirCloser>;

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<Row> ParseLine(std::string_view line, bool v6) {
  std::string_view rest = line;
  auto sl = nextField(rest);
  // The heading starts with "sl", without a colon, and is turned away here; a data line starts
  // with a slot such as "0:".
  if (sl.size() < 2 || sl.back() != ':') return std::nullopt;
  auto local = nextField(rest);
  // IPv6 addresses are printed as 32 plain hex digits, so the first colon ends the address in both
  // forms.
  size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Row r;
  if (!parseAddr(local.substr(0, colon), v6, r.local)) return std::nullopt;
  // Ports are hexadecimal: "1F90" is 8080.
  if (!parseNum(local.substr(colon + 1), r.port, 16)) return std::nullopt;
  // Unused columns still have to be taken one by one, because fields are found by position alone.
  nextField(rest);  // remote address
  if (!parseNum(nextField(rest), r.state, 16)) return std::nullopt;
  nextField(rest);  // tx_queue:rx_queue
  nextField(rest);  // tr:tm->when
  nextField(rest);  // retrnsmt
  if (!parseNum(nextField(rest), r.uid, 10)) return std::nullopt;
  nextField(rest);  // timeout
  if (!parseNum(nextField(rest), r.inode, 10)) return std::nullopt;
  return r;
}

korvel::Result<std::vector<Row>> ReadTable(Table t, const std::string& root) {
  auto path = root + "/net/" + tableName(t);
  std::ifstream in(path);
  if (!in) return korvel::Fail(korvel::Error::FromSystem(errno, "open " + path + ": " + std::strerror(errno)));
  bool v6 = t == Table::TCP6 || t == Table::UDP6;
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    if (auto r = ParseLine(line, v6)) rows.push_back(*r);
  }
  return rows;
}

korvel::Result<int> FindInodeOwner(uint64_t inode, const std::string& root) {
  dirPtr proc(opendir(root.c_str()));
  if (!proc) return korvel::Fail(korvel::Error::FromSystem(errno, "open " + root + ": " + std::strerror(errno)));
  // A descriptor link of a socket reads like "socket:[12345]".
  auto want = "socket:[" + std::to_string(inode) + "]";
  char link[64];
  while (dirent* pe = readdir(proc.get())) {
    if (!isNumber(pe->d_name)) continue;
    auto fdDir = root + "/" + pe->d_name + "/fd";
    // Processes come and go, and others' descriptors may not be readable: skip what fails.
    dirPtr fds(opendir(fdDir.c_str()));
    if (!fds) continue;
    // The descriptor belongs to fds and is closed with it, so it must not be closed here.
    int dfd = dirfd(fds.get());
    while (dirent* fe = readdir(fds.get())) {
      if (fe->d_name[0] == '.') continue;
      ssize_t n = readlinkat(dfd, fe->d_name, link, sizeof link);
      // readlinkat adds no terminating zero, hence the comparison by length. The longest wanted
      // text has 8 + 20 + 1 = 29 characters, so a link cut off at 64 cannot match.
      if (n == static_cast<ssize_t>(want.size()) && std::memcmp(link, want.data(), want.size()) == 0)
        return std::atoi(pe->d_name);
    }
  }
  return 0;
}

korvel::Result<std::string> ExePath(int pid, const std::string& root) {
  auto path = root + "/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return korvel::Fail(korvel::Error::FromSystem(errno, "readlink " + path + ": " + std::strerror(errno)));
  // readlink returns the length without terminating the text. For an executable that was removed
  // while running, the kernel's text ends in " (deleted)" and is returned that way.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace platform::procnet
