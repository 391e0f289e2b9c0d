#include "app/state/logger/redaction.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace tarvolen::state {

// Each rule is a hand-written scanner with the leftmost, non-overlapping matches of its pattern (with ASCII
// classes and, where a rule ignores case, ASCII case folding), written so that no position is scanned more than
// a bounded number of times: a backtracking engine is quadratic on long runs of dotted or colon-separated words.
namespace {

constexpr QStringView kMask = u"***";

bool isDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }
bool isAlpha(QChar c) {
  const char16_t u = c.unicode() | 0x20;
  return u >= 'a' && u <= 'z' && c.unicode() < 0x80;
}
bool isAlnum(QChar c) { return isDigit(c) || isAlpha(c); }
bool isWord(QChar c) { return isAlnum(c) || c == u'_'; }
bool isHex(QChar c) {
  const char16_t u = c.unicode() | 0x20;
  return isDigit(c) || (c.unicode() < 0x80 && u >= 'a' && u <= 'f');
}
char16_t lower(QChar c) { return isAlpha(c) ? (c.unicode() | 0x20) : c.unicode(); }
// White space as regular expressions of the web platform know it.
bool isSpace(QChar c) {
  switch (c.unicode()) {
    case u'\t': case u'\n': case 0x0B: case 0x0C: case u'\r': case u' ': case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c.unicode() >= 0x2000 && c.unicode() <= 0x200A;
  }
}

// Accumulates the output of one rule: untouched stretches of the input and replacements.
class Rewriter {
 public:
  explicit Rewriter(const QString& in) : in_(in) {}
  void replace(qsizetype from, qsizetype to, QStringView with) {
    out_ += QStringView(in_).mid(copied_, from - copied_);
    out_ += with;
    copied_ = to;
    changed_ = true;
  }
  QString finish() {
    if (!changed_) return in_;
    out_ += QStringView(in_).mid(copied_);
    return out_;
  }

 private:
  const QString& in_;
  QString out_;
  qsizetype copied_ = 0;
  bool changed_ = false;
};

qsizetype digitsFrom(const QString& s, qsizetype i, qsizetype cap) {
  qsizetype k = 0;
  while (i + k < s.size() && k < cap && isDigit(s[i + k])) ++k;
  return k;
}

qsizetype hexFrom(const QString& s, qsizetype i, qsizetype cap) {
  qsizetype k = 0;
  while (i + k < s.size() && k < cap && isHex(s[i + k])) ++k;
  return k;
}

// Rule 1: \b([a-z][a-z0-9+.-]*://)(\[[^\]\s]+\]|[^/\s:?#]+)(:\d+)?[^\s]*, any case; kept: scheme, "***", port.
// A URL with user information ("user:secret@host") is masked from the start of the authority, and its port is
// taken after the last "@", so that no part of the secret survives as a "port".
QString redactUrls(const QString& s) {
  const qsizetype n = s.size();
  Rewriter out(s);
  auto isSchemeChar = [](QChar c) { return isAlnum(c) || c == u'+' || c == u'.' || c == u'-'; };
  // The authority's end and its last "@" are cached: the hosts of consecutive candidates may share them.
  qsizetype authFrom = -1, authEnd = -1, lastAt = -1;
  auto authority = [&](qsizetype h) {
    if (h >= authFrom && h <= authEnd) return;
    authFrom = h;
    lastAt = -1;
    qsizetype r = h;
    while (r < n && !isSpace(s[r]) && s[r] != u'/' && s[r] != u'?' && s[r] != u'#') {
      if (s[r] == u'@') lastAt = r;
      ++r;
    }
    authEnd = r;
  };
  // The end of a host at q, or -1.
  auto hostEnd = [&](qsizetype q) -> qsizetype {
    if (q < n && s[q] == u'[') {
      qsizetype r = q + 1;
      while (r < n && s[r] != u']' && !isSpace(s[r])) ++r;
      if (r > q + 1 && r < n && s[r] == u']') return r + 1;
    }
    qsizetype r = q;
    while (r < n && !isSpace(s[r]) && s[r] != u'/' && s[r] != u':' && s[r] != u'?' && s[r] != u'#') ++r;
    return r > q ? r : -1;
  };
  qsizetype p = 0;
  while (p < n) {
    if (!isAlpha(s[p]) || (p > 0 && isWord(s[p - 1]))) {
      ++p;
      continue;
    }
    qsizetype e = p;
    while (e < n && isSchemeChar(s[e])) ++e;
    // Every later start inside this run ends the scheme at the same place, so one check serves them all.
    if (!(e + 2 < n && s[e] == u':' && s[e + 1] == u'/' && s[e + 2] == u'/')) {
      p = e;
      continue;
    }
    const qsizetype h = e + 3;
    qsizetype hostAt = h;
    bool hidden = false;
    authority(h);
    if (lastAt >= h) {
      hostAt = lastAt + 1;
      hidden = true;
    }
    const qsizetype he = hostEnd(hostAt);
    if (he < 0 && !hidden) {
      p = e;
      continue;
    }
    qsizetype portFrom = -1, portTo = -1;
    if (he >= 0 && he + 1 < n && s[he] == u':' && isDigit(s[he + 1])) {
      portFrom = he;
      portTo = he + 1 + digitsFrom(s, he + 1, n);
    }
    qsizetype end = h;
    while (end < n && !isSpace(s[end])) ++end;
    QString with = s.mid(p, h - p);
    with += kMask;
    if (portFrom >= 0) with += QStringView(s).mid(portFrom, portTo - portFrom);
    out.replace(p, end, with);
    p = end;
  }
  return out.finish();
}

// Rule 2: \[[0-9a-f:]+\](?::\d+)?, any case.
QString redactBracketedIpv6(const QString& s) {
  const qsizetype n = s.size();
  Rewriter out(s);
  qsizetype p = 0;
  while (p < n) {
    if (s[p] != u'[') {
      ++p;
      continue;
    }
    qsizetype r = p + 1;
    while (r < n && (isHex(s[r]) || s[r] == u':')) ++r;
    if (r == p + 1 || r >= n || s[r] != u']') {
      p = r;  // the run holds no "["
      continue;
    }
    qsizetype end = r + 1;
    if (end + 1 < n && s[end] == u':' && isDigit(s[end + 1])) end = end + 1 + digitsFrom(s, end + 1, n);
    out.replace(p, end, kMask);
    p = end;
  }
  return out.finish();
}

// Rule 3: (?<![\w])(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?(?![\w]).
QString redactIpv4(const QString& s) {
  const qsizetype n = s.size();
  Rewriter out(s);
  auto matchAt = [&](qsizetype p) -> qsizetype {
    qsizetype q = p;
    for (int g = 0; g < 3; ++g) {
      const qsizetype k = digitsFrom(s, q, 4);
      if (k < 1 || k > 3 || q + k >= n || s[q + k] != u'.') return -1;
      q += k + 1;
    }
    const qsizetype k = digitsFrom(s, q, 4);
    if (k < 1 || k > 3) return -1;
    q += k;
    if (q + 1 < n && s[q] == u':' && isDigit(s[q + 1])) {
      const qsizetype r = q + 1 + digitsFrom(s, q + 1, n);
      return (r == n || !isWord(s[r])) ? r : q;  // without the port, ":" ends the address
    }
    return (q == n || !isWord(s[q])) ? q : -1;
  };
  qsizetype p = 0;
  while (p < n) {
    if (isDigit(s[p]) && (p == 0 || !isWord(s[p - 1]))) {
      const qsizetype end = matchAt(p);
      if (end >= 0) {
        out.replace(p, end, kMask);
        p = end;
        continue;
      }
    }
    ++p;
  }
  return out.finish();
}

// Link-local IPv6 (fe80::/10) written bare, which the general rule below misses when a single group comes before
// "::": (?<![\w:])fe[89ab][0-9a-f]:(?=[0-9a-f]*:)[0-9a-f:]*+(?![\w]), any case.
QString redactLinkLocalIpv6(const QString& s) {
  const qsizetype n = s.size();
  Rewriter out(s);
  qsizetype p = 0;
  while (p < n) {
    const bool start = lower(s[p]) == u'f' && (p == 0 || !(isWord(s[p - 1]) || s[p - 1] == u':')) && p + 4 < n &&
                       lower(s[p + 1]) == u'e' && std::u16string_view(u"89ab").find(lower(s[p + 2])) !=
                                                       std::u16string_view::npos &&
                       isHex(s[p + 3]) && s[p + 4] == u':';
    if (!start) {
      ++p;
      continue;
    }
    qsizetype r = p + 5;
    bool colon = false;
    while (r < n && (isHex(s[r]) || s[r] == u':')) {
      colon = colon || s[r] == u':';
      ++r;
    }
    if (colon && (r == n || !isWord(s[r]))) out.replace(p, r, kMask);
    p = r;  // no start lies inside the run: each of its characters follows a word character or ":"
  }
  return out.finish();
}

// Rule 4: (?<![\w])(?:[0-9a-f]{1,4}:){2,7}[0-9a-f]{0,4}(?![\w]), any case.
QString redactIpv6(const QString& s) {
  const qsizetype n = s.size();
  Rewriter out(s);
  auto matchAt = [&](qsizetype p) -> qsizetype {
    std::array<qsizetype, 8> at{};
    at[0] = p;
    int groups = 0;
    while (groups < 7) {
      const qsizetype q = at[groups];
      const qsizetype k = hexFrom(s, q, 5);
      if (k < 1 || k > 4 || q + k >= n || s[q + k] != u':') break;
      at[++groups] = q + k + 1;
    }
    if (groups < 2) return -1;
    const qsizetype q = at[groups];
    const qsizetype t = hexFrom(s, q, 5);
    if (t <= 4 && (q + t == n || !isWord(s[q + t]))) return q + t;
    // One group fewer: the last group's digits end before its ":".
    if (groups - 1 >= 2) return at[groups - 1] + hexFrom(s, at[groups - 1], 4);
    return -1;
  };
  qsizetype p = 0;
  while (p < n) {
    if (isHex(s[p]) && (p == 0 || !isWord(s[p - 1]))) {
      const qsizetype end = matchAt(p);
      if (end >= 0) {
        out.replace(p, end, kMask);
        p = end;
        continue;
      }
    }
    ++p;
  }
  return out.finish();
}

constexpr std::array<std::u16string_view, 32> kMaskedTopLevel{
    u"app",  u"asia", u"biz",  u"cc",     u"cloud", u"cn",    u"co",   u"com",  u"dev",  u"fun",   u"info",
    u"io",   u"jp",   u"link", u"live",   u"me",    u"net",   u"online", u"org", u"pro", u"ru",    u"site",
    u"space", u"store", u"tech", u"top",  u"uk",    u"us",    u"vip",  u"work", u"world", u"xyz"};

bool maskDomain(QStringView match) {
  const QString name = match.toString().toLower();
  const qsizetype dots = name.count(u'.');
  if (dots >= 2) return true;
  const QStringView last = QStringView(name).mid(name.lastIndexOf(u'.') + 1);
  if (last.size() == 2 || last.startsWith(u"xn--")) return true;
  return std::any_of(kMaskedTopLevel.begin(), kMaskedTopLevel.end(),
                     [&](std::u16string_view t) { return last == QStringView(t.data(), qsizetype(t.size())); });
}

// Rule 5: (?<![\w@])(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-z]{2,63}|xn--[a-z0-9-]{2,59})(?![\w]),
// any case, then masked or kept by maskDomain. A label is forced by the dots around it, so the furthest match from
// a label depends only on where the label starts; it is worked out once per position.
QString redactDomains(const QString& s) {
  const qsizetype n = s.size();
  Rewriter out(s);
  auto isLabelChar = [](QChar c) { return isAlnum(c) || c == u'-'; };
  // The position of the "." that ends a label starting at q, or -1.
  auto labelEnd = [&](qsizetype q) -> qsizetype {
    if (q >= n || !isAlnum(s[q])) return -1;
    qsizetype r = q;
    while (r < n && r - q < 64 && isLabelChar(s[r])) ++r;
    if (r - q > 63 || r >= n || s[r] != u'.' || !isAlnum(s[r - 1])) return -1;
    return r;
  };
  // The end of a top-level part at r, or -1.
  auto topLevelEnd = [&](qsizetype r) -> qsizetype {
    qsizetype a = 0;
    while (r + a < n && a < 64 && isAlpha(s[r + a])) ++a;
    if (a >= 2 && a <= 63 && (r + a == n || !isWord(s[r + a]))) return r + a;
    if (r + 4 <= n && lower(s[r]) == u'x' && lower(s[r + 1]) == u'n' && s[r + 2] == u'-' && s[r + 3] == u'-') {
      qsizetype b = 0;
      while (r + 4 + b < n && b < 60 && isLabelChar(s[r + 4 + b])) ++b;
      for (qsizetype k = std::min<qsizetype>(b, 59); k >= 2; --k) {
        const qsizetype end = r + 4 + k;
        if (end == n || !isWord(s[end])) return end;
      }
    }
    return -1;
  };
  constexpr qsizetype kUnknown = -2;
  std::vector<qsizetype> best;  // per position: the end of the match that starts with a label there, or -1
  std::vector<qsizetype> chain;
  auto bestFrom = [&](qsizetype q0) -> qsizetype {
    if (best.empty()) best.assign(n + 1, kUnknown);
    chain.clear();
    qsizetype q = q0;
    while (q < n && best[q] == kUnknown) {
      if (labelEnd(q) < 0) {
        best[q] = -1;
        break;
      }
      chain.push_back(q);
      q = labelEnd(q) + 1;
    }
    // More labels are tried first, so a deeper match wins over a top-level part right after this label.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const qsizetype r = labelEnd(*it) + 1;
      const qsizetype deeper = r < n ? best[r] : -1;
      best[*it] = deeper >= 0 ? deeper : topLevelEnd(r);
    }
    return q0 < n ? best[q0] : -1;
  };
  qsizetype p = 0;
  while (p < n) {
    if (isAlnum(s[p]) && (p == 0 || !(isWord(s[p - 1]) || s[p - 1] == u'@'))) {
      const qsizetype end = bestFrom(p);
      if (end >= 0) {
        if (maskDomain(QStringView(s).mid(p, end - p))) out.replace(p, end, kMask);
        p = end;
        continue;
      }
    }
    ++p;
  }
  return out.finish();
}

}  // namespace

QString redactLogText(const QString& text) {
  if (text.isEmpty()) return text;
  QString t = redactUrls(text);
  t = redactBracketedIpv6(t);
  t = redactIpv4(t);
  t = redactLinkLocalIpv6(t);
  t = redactIpv6(t);
  return redactDomains(t);
}

}  // namespace tarvolen::state
