#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/utsname.h>

#include "korvel/common/base/format.h"
#include "platform/os/os.h"

namespace platform::os {
namespace {

// Reads the leading decimal number of s and advances past it and one following '.'.
uint32_t takeNumber(std::string_view& s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  s.remove_prefix(static_cast<size_t>(r.ptr - s.data()));
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return v;
}

// "VmRSS:\t  1234 kB" → 1234 * 1024.
uint64_t kibField(std::string_view line, std::string_view key) {
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  uint64_t v = 0;
  std::from_chars(line.data(), line.data() + line.size(), v);
  return v * 1024;
}

}  // namespace

korvel::Result<SystemVersion> QuerySystemVersion() {
  utsname u{};
  if (uname(&u) != 0) return korvel::Fail(korvel::ErrorFromErrno(errno));
  std::string_view rel(u.release);
  SystemVersion v;
  v.major = takeNumber(rel);
  v.minor = takeNumber(rel);
  v.build = takeNumber(rel);
  return v;
}

korvel::Result<ProcessMemory> QueryProcessMemory(int32_t pid) {
  if (pid <= 0) return korvel::Fail(korvel::ErrorFromErrno(ESRCH));
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) {
    int err = errno == ENOENT || errno == 0 ? ESRCH : errno;
    return korvel::Fail(korvel::ErrorFromErrno(err));
  }
  ProcessMemory m;
  uint64_t data = 0, stack = 0;
  for (std::string line; std::getline(in, line);) {
    std::string_view l(line);
    if (l.starts_with("VmRSS:")) m.resident = kibField(l, "VmRSS:");
    else if (l.starts_with("VmData:")) data = kibField(l, "VmData:");
    else if (l.starts_with("VmStk:")) stack = kibField(l, "VmStk:");
  }
  m.privateCommitted = data + stack;
  return m;
}

std::string_view OSName() { return "linux"; }

std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string_view ExecutableSuffix() { return ""; }

}  // namespace platform::os
