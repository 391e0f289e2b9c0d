/*
 * Answers questions about the running machine from uname, /proc and os-release, and gives fixed
 * names picked by the compiler's target macros. Text is cut with string_view helpers, so values
 * are copied only when they are returned. QueryDeviceInfo builds on the others, reading the
 * os-release text once, taking its fields through OsReleaseValue and its kernel figures through
 * QuerySystemVersion. No state is kept between calls.
 */
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/utsname.h>

#include "korvel/common/base/format.h"
#include "platform/os/os.h"

namespace platform::os {
namespace {

// Reads the leading decimal number of s and advances past it and one following '.'.
uint32_t takeNumber(std::string_view& s) {
  // Stays 0 when s does not start with a digit, because from_chars then leaves v alone and
  // consumes nothing. From "6.1.0-18-amd64" the first call takes 6 and leaves "1.0-18-amd64".
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  s.remove_prefix(static_cast<size_t>(r.ptr - s.data()));
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return v;
}

// "VmRSS:\t  1234 kB" → 1234 * 1024.
uint64_t kibField(std::string_view line, std::string_view key) {
  // The caller must have checked that line starts with key.
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  uint64_t v = 0;
  // Parsing stops at the space before "kB"; a line without a number gives 0.
  std::from_chars(line.data(), line.data() + line.size(), v);
  return v * 1024;
}

}  // namespace

korvel::Result<SystemVersion> QuerySystemVersion() {
  utsname u{};
  if (uname(&u) != 0) return korvel::Fail(korvel::ErrorFromErrno(errno));
  std::string_view rel(u.release);
  SystemVersion v;
  // The three calls must stay in this order, since each one moves rel on to the next component.
  v.major = takeNumber(rel);
  v.minor = takeNumber(rel);
  v.build = takeNumber(rel);
  return v;
}

korvel::Result<ProcessMemory> QueryProcessMemory(int32_t pid) {
  if (pid <= 0) return korvel::Fail(korvel::ErrorFromErrno(ESRCH));
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) {
    // A missing /proc entry means the process does not exist, so it is reported as ESRCH; other
    // codes such as EACCES pass through.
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
  // VmData leaves out the main stack, so it is added: 2000 kB and 132 kB give 2132 * 1024 =
  // 2183168 bytes.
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

korvel::Result<std::string> KernelRelease() {
  utsname u{};
  if (uname(&u) != 0) return korvel::Fail(korvel::ErrorFromErrno(errno));
  return std::string(u.release);
}

// The target of the build decides, so a 32-bit x86 build reports "linux_ia32" on a 64-bit kernel
// too.
std::string_view AbiName() {
#if defined(__x86_64__)
  return "linux_x64";
#elif defined(__aarch64__)
  return "linux_arm64";
#elif defined(__i386__)
  return "linux_ia32";
#elif defined(__arm__)
  return "linux_arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux_riscv64";
#else
  return "linux_unknown";
#endif
}

std::string OsReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline empties text and so ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The '=' must follow the key directly, so "ID" does not match "ID_LIKE=debian".
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      std::string value;
      for (size_t i = 0; i < raw.size(); ++i) {
        // Backslashes escape only inside double quotes; one at the very end is kept as it is.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
      return value;
    }
    return std::string(raw);
  }
  return {};
}

korvel::Result<DeviceInfo> QueryDeviceInfo() {
  std::string text;
  bool found = false;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A read error on the first file sends the loop on to the second.
    found = !in.bad();
    if (found) break;
  }
  auto kernel = QuerySystemVersion();
  if (!kernel) return korvel::Fail(kernel.error());
  DeviceInfo info;
  info.kernel = *kernel;
  // Without an os-release file the names stay empty and the call still succeeds.
  if (found) {
    info.systemId = OsReleaseValue(text, "ID");
    info.prettyName = OsReleaseValue(text, "PRETTY_NAME");
    if (info.prettyName.empty()) {
      info.prettyName = OsReleaseValue(text, "NAME");
      const std::string version = OsReleaseValue(text, "VERSION_ID");
      // NAME "Debian" and VERSION_ID "12" give "Debian 12"; without a NAME the version stands
      // alone, with no leading space.
      if (!version.empty()) info.prettyName += (info.prettyName.empty() ? "" : " ") + version;
    }
  }
  return info;
}

}  // namespace platform::os
