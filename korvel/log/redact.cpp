// Host redaction: five patterns applied in order, each replacing all of its non-overlapping matches.
#include <re2/re2.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvel/log/log.h"

namespace korvel::log {
namespace {

struct Rule {
  const char* pattern;
  const char* rewrite;
};

// The URL rule skips user information ("user:pass@") before the host, so that a password cannot survive as
// if it were a port. A bracketed address holds a colon, so that an index such as "proxies[0]" stays.
constexpr Rule kRules[] = {
    {R"((?i)\b([a-z][a-z0-9+.-]*://)(?:[^/\s?#@]*@)?(\[[^\]\s]+\]|[^/\s:?#@]+)(:\d+)?\S*)", R"(\1***\3)"},
    {R"((?i)\[[0-9a-f]*:[0-9a-f:]*\](?::\d+)?)", "***"},
    {R"((^|[^\pL\pN_])(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?([^\pL\pN_]|$))", R"(\1***\2)"},
    {R"((?i)(^|[^\pL\pN_])(?:[0-9a-f]{1,4}:){2,7}[0-9a-f]{0,4}([^\pL\pN_]|$))", R"(\1***\2)"},
    {R"((?i)(^|[^\pL\pN_@])(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-z]{2,63}|xn--[a-z0-9-]{2,59})([^\pL\pN_]|$))",
     R"(\1***\2)"},
};

struct Compiled {
  Compiled() {
    RE2::Options o;
    o.set_log_errors(false);
    // Long lines must not push the matcher off its fast path.
    o.set_max_mem(64 << 20);
    for (size_t i = 0; i < std::size(kRules); ++i) {
      re[i] = std::make_unique<RE2>(kRules[i].pattern, o);
      if (!re[i]->ok()) {
        std::fprintf(stderr, "redaction pattern %zu does not compile: %s\n", i, re[i]->error().c_str());
        std::abort();
      }
    }
  }
  std::unique_ptr<RE2> re[std::size(kRules)];
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

// Compiled at start-up, not on the first line.
[[maybe_unused]] const Compiled& kCompiledAtStart = compiled();

}  // namespace

namespace {

// Local file names look like domains ("config.yaml"); no top-level domain has these names, so a name ending in
// one is a file and stays.
bool localFileName(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {"yaml", "yml", "json", "txt", "dat", "mmdb", "db",
                                                     "log", "conf", "pem", "crt", "key", "mrs", "lst"};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto e : kExtensions)
    if (ext == e) return true;
  return false;
}

// For the rules framed by boundary groups: the closing boundary character stays available as the opening
// boundary of the next match, so that two hosts one blank apart are both masked. keep, when given, leaves a
// match (without its boundaries) as it is.
void replaceFramed(std::string& s, const RE2& re, bool (*keep)(std::string_view) = nullptr) {
  std::string out;
  re2::StringPiece text(s), g[3];
  size_t pos = 0;
  bool any = false;
  while (pos < s.size() && re.Match(text, pos, s.size(), RE2::UNANCHORED, g, 3)) {
    size_t start = static_cast<size_t>(g[0].data() - s.data());
    size_t resume = g[2].data() ? static_cast<size_t>(g[2].data() - s.data()) : start + g[0].size();
    if (keep) {
      const size_t from = start + g[1].size();
      if (keep(std::string_view(s).substr(from, resume - from))) {
        out.append(s, pos, resume - pos);
        pos = resume;
        continue;
      }
    }
    out.append(s, pos, start - pos);
    out.append(g[1].data() ? std::string_view(g[1].data(), g[1].size()) : std::string_view());
    out += "***";
    any = true;
    pos = resume;
  }
  if (!any) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string RedactHosts(std::string_view text) {
  std::string s(text);
  const auto& c = compiled();
  RE2::GlobalReplace(&s, *c.re[0], kRules[0].rewrite);
  RE2::GlobalReplace(&s, *c.re[1], kRules[1].rewrite);
  replaceFramed(s, *c.re[2]);
  replaceFramed(s, *c.re[3]);
  replaceFramed(s, *c.re[4], localFileName);
  return s;
}

}  // namespace korvel::log
