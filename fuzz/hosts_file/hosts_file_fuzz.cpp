// The input is the hosts file. Every name of its first lines is looked up, in the case written and in upper case.
// Checks: the two lookups agree; every answer has its canonical name in lower case and absolute, and addresses
// in their canonical text; a name on a line whose first field is an address (and that the reader reached, the
// lines before it short enough) is found with that address among its answers.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/component/resolver/hosts/hosts.h"

namespace {
using namespace korvel;
namespace hosts = korvel::resolver::hosts;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::vector<std::string> fieldsOf(std::string line) {
  if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::string_view(" \t\r").find(line[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < line.size() && std::string_view(" \t\r").find(line[j]) == std::string_view::npos) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A file of its own for each input: a new path is always read again, whatever the cache and the time stamps.
unsigned long turn = 0;

std::string nextPath() {
  static char dir[] = "/tmp/tv_hosts_fuzz_XXXXXX";
  static const std::string base = [] {
    check(::mkdtemp(dir) != nullptr);
    // The last file and the folder go when the run ends.
    std::atexit([] {
      ::unlink((std::string(dir) + "/" + std::to_string(turn)).c_str());
      ::rmdir(dir);
    });
    return std::string(dir);
  }();
  ::unlink((base + "/" + std::to_string(turn)).c_str());
  return base + "/" + std::to_string(++turn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 18) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = nextPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(text.data(), 1, text.size(), f) == text.size());
  std::fclose(f);
  hosts::SetSystemHostsPath(path);

  size_t start = 0;
  for (int n = 0; n < 32 && start < text.size(); ++n) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The reader's buffer holds 64 KiB: a longer line ends the file for it.
    if (end - start >= 65536) break;
    auto fields = fieldsOf(text.substr(start, end - start));
    auto ip = fields.size() >= 2 ? IP::Parse(fields[0]) : std::nullopt;
    for (size_t i = 1; i < fields.size(); ++i) {
      auto a = hosts::LookupStaticHost(fields[i]);
      auto b = hosts::LookupStaticHost(upper(fields[i]));
      check(a.addrs == b.addrs && a.canonicalName == b.canonicalName);
      check(a.addrs.empty() == a.canonicalName.empty());
      for (const auto& addr : a.addrs) {
        auto p = IP::Parse(addr);
        check(p && p->String() == addr);
      }
      for (char c : a.canonicalName) check(c < 'A' || c > 'Z');
      if (a.canonicalName.find('.') != std::string::npos) check(a.canonicalName.back() == '.');
      if (ip) {
        bool found = false;
        for (const auto& addr : a.addrs) found = found || addr == ip->String();
        check(found);
      }
    }
    start = end + 1;
  }
  return 0;
}
