// The HTTP and TLS parsers: the Host header of an HTTP/1 request and the server name of a ClientHello.
#include <string>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/format.h"
#include "korvel/component/sniffer/sniffer.h"

namespace korvel::sniffer {
namespace {

// NeededLength reads the decimal length back out of the error text, so this prefix is shared by
// the writer and the reader and must stay the same for both.
constexpr std::string_view kNeedPrefix = "not enough information for making a decision, need at least length: ";

// Maps ASCII letters only and ignores the locale; bytes above 127 pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool isIPLiteral(std::string_view s) { return IP::Parse(s).has_value(); }

// Both "::1" and "[::1]" give ErrHostIsIP. The size test runs first so that size() - 2 cannot wrap
// for a host of one character.
Result<std::string> parseHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      isIPLiteral(std::string_view(host).substr(1, host.size() - 2)))
    return Fail(ErrHostIsIP());
  if (isIPLiteral(host)) return Fail(ErrHostIsIP());
  return host;
}

// SniffHTTP splits lines at '\n' alone, so the '\r' of a CRLF ending is still on the value and is
// removed here. The result is a view into s and lives no longer than it.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Big-endian, with no bounds check: the caller must already know that off + 1 lies inside b.
uint16_t be16(Bytes b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }

}  // namespace

const Error& ErrNoClue() {
  static const Error e("not enough information for making a decision");
  return e;
}
const Error& ErrNotHTTPMethod() {
  static const Error e("not an HTTP method");
  return e;
}
const Error& ErrHostIsIP() {
  static const Error e("host is ip");
  return e;
}
const Error& ErrNotTLSHeader() {
  static const Error e("not TLS header");
  return e;
}
const Error& ErrNotClientHello() {
  static const Error e("not client hello");
  return e;
}
const Error& ErrUnsupportedSniffer() {
  static const Error e("unsupported sniffer");
  return e;
}

namespace {
// Tells a need-more error from a plain ErrNoClue, which carries no length.
const Error& needMarker() {
  static const Error e("need at least data");
  return e;
}
}  // namespace

Error NeedAtLeast(size_t length) {
  return Error::Wrap(std::string(kNeedPrefix) + std::to_string(length), {ErrNoClue(), needMarker()});
}

std::optional<size_t> NeededLength(const Error& e) {
  // The prefix test also protects the next line, since stoull throws on text that has no leading
  // number.
  if (!e || !e.Is(needMarker()) || !e.Text().starts_with(kNeedPrefix)) return std::nullopt;
  return std::stoull(e.Text().substr(kNeedPrefix.size()));
}

Result<std::string> SniffHTTP(Bytes b) {
  static constexpr std::string_view kMethods[] = {"get",     "post",    "head",  "put",  "delete",
                                                  "options", "connect", "patch", "trace"};
  std::string_view data(reinterpret_cast<const char*>(b.data()), b.size());
  bool matched = false;
  // Data shorter than the method being tried ends the search undecided. "PUT" alone gives
  // ErrNoClue, because "post" is tried before "put" and needs four bytes.
  for (auto m : kMethods) {
    if (data.size() < m.size()) return Fail(ErrNoClue());
    bool same = true;
    for (size_t i = 0; i < m.size() && same; ++i) same = lower(data[i]) == m[i];
    if (same) {
      matched = true;
      break;
    }
  }
  if (!matched) return Fail(ErrNotHTTPMethod());

  // Starting after the first '\n' leaves the request line out of the header search.
  size_t pos = data.find('\n');
  while (pos != std::string_view::npos) {
    size_t start = pos + 1;
    size_t end = data.find('\n', start);
    std::string_view line = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // On the last line end is npos, which stops the loop after that line.
    pos = end;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lowerText(line.substr(0, colon)) != "host") continue;
    std::string value = lowerText(trimSpace(line.substr(colon + 1)));
    auto split = SplitHostPort(value);
    if (!split) {
      // Only a missing port sends the whole value to the host check.
      if (split.error().Text().ends_with("missing port in address")) return parseHost(value);
      return Fail(split.error());
    }
    if (isIPLiteral(split->first)) return Fail(ErrHostIsIP());
    return split->first;
  }
  return Fail(ErrNoClue());
}

Result<std::string> SniffTLS(Bytes b) {
  if (b.size() < 5) return Fail(ErrNoClue());
  if (b[0] != 22 || b[1] != 3) return Fail(ErrNotTLSHeader());
  // Bytes 3 and 4 hold the record's length without its 5-byte header: a length of 512 asks for 517
  // bytes in total.
  size_t length = be16(b, 3);
  if (b.size() < length + 5) return Fail(NeedAtLeast(length + 5));
  return ReadClientHello(b.subspan(5, length));
}

Result<std::string> ReadClientHello(Bytes m) {
  const size_t n = m.size();
  if (n < 42) return Fail(ErrNoClue());
  // The 4-byte message header, 2-byte version and 32-byte random put the session id's length at
  // offset 38.
  size_t s = m[38];
  if (s > 32) return Fail(ErrNoClue());
  size_t off = 39 + s;
  if (off > n || n - off < 2) return Fail(ErrNoClue());
  size_t c = be16(m, off);
  // Cipher suites take two bytes each, so an odd length is malformed. With a 32-byte session id
  // this length field sits at offset 71.
  if (c % 2 == 1 || n - off < c + 2) return Fail(ErrNotClientHello());
  off += 2 + c;
  if (off >= n) return Fail(ErrNoClue());
  size_t k = m[off];
  if (n - off < k + 1) return Fail(ErrNoClue());
  off += 1 + k;
  if (n - off < 2) return Fail(ErrNotClientHello());
  size_t e = be16(m, off);
  off += 2;
  // The extensions must fill the rest of the message exactly, so the loop below can use n as their
  // end.
  if (e != n - off) return Fail(ErrNotClientHello());
  for (;;) {
    if (off == n) return Fail(ErrNotTLSHeader());
    if (n - off < 4) return Fail(ErrNotClientHello());
    uint16_t type = be16(m, off);
    size_t d = be16(m, off + 2);
    off += 4;
    if (d > n - off) return Fail(ErrNotClientHello());
    if (type != 0) {
      off += d;
      continue;
    }
    if (d < 2) return Fail(ErrNotClientHello());
    size_t listLen = be16(m, off);
    // The list length leaves out its own two bytes: an extension of 16 bytes must hold a list of
    // 14.
    if (listLen != d - 2) return Fail(ErrNotClientHello());
    size_t p = off + 2, end = off + d;
    while (p < end) {
      if (end - p < 3) return Fail(ErrNotClientHello());
      uint8_t nameType = m[p];
      size_t nameLen = be16(m, p + 1);
      p += 3;
      if (nameLen > end - p) return Fail(ErrNotClientHello());
      if (nameType != 0) {
        p += nameLen;
        continue;
      }
      std::string name(reinterpret_cast<const char*>(m.data() + p), nameLen);
      if (!name.empty() && name.back() == '.') return Fail(ErrNotClientHello());
      return name;
    }
    // No entry of type 0 was in the list, so the search goes on with the next extension.
    off = end;
  }
}

}  // namespace korvel::sniffer
