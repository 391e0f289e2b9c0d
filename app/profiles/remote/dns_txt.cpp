/*
 * Looks up configuration text stored in DNS TXT records through DNS-over-HTTPS. dohTxtLookup tries
 * the resolvers one after another: it builds a binary query, sends it, checks the reply and has
 * parseTxtResponse extract the records. selectTxtConfigText then chooses the first record, or the
 * records joined, that holds an object as plain text or base64. Failures travel as text in
 * std::expected. The parser checks each length against the buffer before reading.
 */
#include "app/profiles/remote/dns_txt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <regex>

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include "app/core_link/transport_message.h"
#include "app/profiles/remote/remote_fetch.h"

namespace tarvolen::profiles {

namespace {

constexpr const char* kInvalidQuery = "Invalid DNS TXT query";
constexpr const char* kTruncated = "Truncated DNS response";
// A comma-separated list fixed at build time; dohEndpoints splits it.
constexpr const char* kBuiltInResolvers = TARVOLEN_DOH_RESOLVERS;
constexpr const char* kResolversVariable = "TARVOLEN_DOH_RESOLVERS";

// Does not depend on the locale and, unlike std::isspace, accepts negative char values from
// non-ASCII bytes.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// normalizeDnsName relies on this to notice doubled dots.
std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Network byte order: bytes 1 and 2 give 258. The caller must have checked that both bytes exist.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The position after the name at `pos`; a compression pointer ends it and is not followed.
std::expected<std::size_t, std::string> skipDnsName(std::span<const std::uint8_t> b, std::size_t pos) {
  // A pass either returns or moves `pos` past a label of at least one byte, so the loop ends on
  // any input.
  for (;;) {
    if (pos >= b.size()) return std::unexpected(kTruncated);
    const std::uint8_t len = b[pos];
    // The two top bits mark a two-byte pointer such as C0 0C. Only the position after the name is
    // needed, so pointer cycles cannot matter.
    if (len >= 0xC0) {
      if (pos + 2 > b.size()) return std::unexpected(kTruncated);
      return pos + 2;
    }
    if (len == 0) return pos + 1;
    // Lengths from 0x40 to 0xBF are not plain labels, which hold at most 63 bytes.
    if (len >= 0x40) return std::unexpected("Invalid DNS name");
    if (pos + 1 + len > b.size()) return std::unexpected(kTruncated);
    pos += 1 + len;
  }
}

// Looks at the outer braces only; the text between them is not parsed.
bool looksLikeObject(const std::string& text) {
  return text.size() >= 2 && text.front() == '{' && text.back() == '}';
}

}  // namespace

bool isStrictUtf8(std::string_view s) { return corelink::utf8Length(s).has_value(); }

// Accepts the standard and the URL alphabet, blanks anywhere and missing padding. "e30" carries 18
// bits: the first 16 give "{}" and the last two are dropped.
std::optional<std::string> decodeLooseBase64(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (!isBlank(c)) s.push_back(c);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // One character left over after groups of four carries only six bits, too few for a byte.
  if (s.empty() || s.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits shifted out at the top do no harm: at most 12 bits are pending, and the mask below
    // takes eight of them.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Returns the lower-case name without one closing dot, or "" when it is not valid. Underscores and
// non-ASCII letters fail the label pattern, and "a.." fails because an empty label remains.
std::string normalizeDnsName(const std::string& text) {
  std::string d = QString::fromStdString(trimmed(text)).toLower().toStdString();
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty() || d.size() > 253 || d.find("://") != std::string::npos) return "";
  static const std::regex label("^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$");
  for (const std::string& part : splitAt(d, '.'))
    if (part.empty() || part.size() > 63 || !std::regex_match(part, label)) return "";
  return d;
}

std::expected<std::vector<std::uint8_t>, std::string> buildTxtQuery(const std::string& name, std::int64_t id) {
  const std::string n = normalizeDnsName(name);
  if (n.empty() || id < 0 || id > 65535) return std::unexpected(kInvalidQuery);
  // The 12-byte header: the id with its high byte first, the flag asking for recursion, one
  // question and no other records.
  std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0x01, 0x00,
                              0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string& part : splitAt(n, '.')) {
    if (part.empty() || part.size() > 63) return std::unexpected("Invalid DNS label");
    q.push_back(static_cast<std::uint8_t>(part.size()));
    q.insert(q.end(), part.begin(), part.end());
  }
  // The zero byte ends the name; type 16 (TXT) and class 1 (Internet) follow. For "ab.cd" the
  // query has 12 + 3 + 3 + 5 = 23 bytes.
  q.insert(q.end(), {0, 0, 16, 0, 1});
  return q;
}

// Returns one text per TXT record. A well-formed reply without any gives an empty list, not an
// error, and dohTxtLookup then asks the next resolver.
std::expected<std::vector<std::string>, std::string> parseTxtResponse(std::span<const std::uint8_t> b,
                                                                      std::uint16_t id) {
  if (b.size() < 12) return std::unexpected("DNS response is too short");
  if (read16(b, 0) != id) return std::unexpected("DNS response ID mismatch");
  // The top bit must mark a response, and the low four bits are the result code, where 3 means
  // that the name does not exist.
  if (!(b[2] & 0x80) || (b[3] & 0x0F) != 0) return std::unexpected("DNS TXT query failed");
  const std::uint16_t qd = read16(b, 4), an = read16(b, 6);
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto after = skipDnsName(b, pos);
    if (!after) return std::unexpected(after.error());
    // Four bytes of type and class follow the question's name.
    if (*after + 4 > b.size()) return std::unexpected(kTruncated);
    pos = *after + 4;
  }
  std::vector<std::string> out;
  for (std::uint16_t i = 0; i < an; ++i) {
    auto after = skipDnsName(b, pos);
    if (!after) return std::unexpected(after.error());
    pos = *after;
    // Ten fixed bytes follow the name: type, class, a four-byte lifetime that is not used, and the
    // data length.
    if (pos + 10 > b.size()) return std::unexpected(kTruncated);
    const std::uint16_t type = read16(b, pos), cls = read16(b, pos + 2), rdlength = read16(b, pos + 8);
    pos += 10;
    if (pos + rdlength > b.size()) return std::unexpected(kTruncated);
    const std::size_t end = pos + rdlength;
    // Other records, such as a CNAME ahead of the TXT, are stepped over by way of `end`.
    if (type == 16 && cls == 1) {
      std::string text;
      for (std::size_t at = pos; at < end;) {
        const std::size_t len = b[at];
        // Measured against the record's end rather than the buffer's, so a segment cannot run into
        // the next record.
        if (at + 1 + len > end) return std::unexpected("Invalid DNS TXT segment");
        text.append(reinterpret_cast<const char*>(b.data() + at + 1), len);
        at += 1 + len;
      }
      // Checked on the joined text, because a multi-byte character may be split between two
      // segments.
      if (!isStrictUtf8(text)) return std::unexpected("DNS TXT record is not valid UTF-8");
      out.push_back(std::move(text));
    }
    pos = end;
  }
  return out;
}

// Single records go first, then all of them joined in the order received. With `{"a":` and `1}`
// neither fits alone, but the joined `{"a":1}` does. A candidate over maxBytes is passed over, and
// the search goes on.
std::expected<std::string, std::string> selectTxtConfigText(const std::vector<std::string>& records,
                                                            std::size_t maxBytes) {
  std::vector<std::string> candidates;
  auto add = [&candidates](std::string c) {
    if (c.empty() || std::find(candidates.begin(), candidates.end(), c) != candidates.end()) return;
    candidates.push_back(std::move(c));
  };
  for (const auto& r : records) add(trimmed(r));
  if (records.size() >= 2) {
    std::string joined;
    for (const auto& r : records) joined += r;
    add(trimmed(joined));
  }
  for (const auto& c : candidates) {
    if (looksLikeObject(c)) {
      if (c.size() <= maxBytes) return c;
      continue;
    }
    auto bytes = decodeLooseBase64(c);
    // The size limit applies to the decoded bytes before trimming.
    if (!bytes || bytes->empty() || bytes->size() > maxBytes || !isStrictUtf8(*bytes)) continue;
    std::string text = trimmed(*bytes);
    if (looksLikeObject(text)) return text;
  }
  return std::unexpected("DNS TXT record is not a supported config");
}

const std::vector<std::string>& dohEndpoints() {
  // Built once on first use, so later changes to the variable have no effect. The list may be
  // empty.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    // The variable, when set (even empty), stands in for the build's list: tests ask nobody outside loopback.
    const std::string text = qEnvironmentVariableIsSet(kResolversVariable)
                                 ? qEnvironmentVariable(kResolversVariable).toStdString()
                                 : std::string(kBuiltInResolvers);
    for (std::string e : splitAt(text, ','))
      if (e = trimmed(e); !e.empty()) out.push_back(e);
    return out;
  }();
  return list;
}

// `client` is held by reference and must outlive the task; the name and the endpoints are kept in
// the coroutine frame.
QCoro::Task<std::expected<std::vector<std::string>, std::string>> dohTxtLookup(QNetworkAccessManager& client,
                                                                               std::string name,
                                                                               std::vector<std::string> endpoints,
                                                                               bool only200) {
  using Out = std::expected<std::vector<std::string>, std::string>;
  // Holds the latest failure for the final message. It stays "null" if there are no endpoints or
  // the replies merely held no TXT records.
  std::string last = "null";
  for (const std::string& endpoint : endpoints) {
    std::uint16_t id = 0;
    // Each resolver gets a fresh random id, which parseTxtResponse compares with the one in the
    // reply.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1)
      co_return Out(std::unexpected("Unable to resolve DNS TXT config: no random source"));
    auto query = buildTxtQuery(name, id);
    // A bad name would fail the same way at every resolver, so the lookup ends at once.
    if (!query) co_return Out(std::unexpected(query.error()));
    QNetworkRequest request(QUrl(QString::fromStdString(endpoint)));
    request.setRawHeader("Accept", "application/dns-message");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/dns-message"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    const QByteArray body(reinterpret_cast<const char*>(query->data()), static_cast<qsizetype>(query->size()));
    FetchedBytes got = co_await fetchBytes(client, std::move(request), body, kDohBodyLimit);
    if (!got.error.isEmpty()) {
      last = got.error.toStdString();
      continue;
    }
    // Without only200, a 204 passes here but then fails below on its empty body.
    if (only200 ? got.status != 200 : (got.status < 200 || got.status > 299)) {
      last = "HTTP status " + std::to_string(got.status);
      continue;
    }
    // Tests the address reached after redirects, which also refuses an endpoint that was plain
    // http from the start.
    if (got.finalUrl.scheme() != QLatin1String("https") || got.oversize || got.body.isEmpty() ||
        static_cast<std::size_t>(got.body.size()) > kDohBodyLimit) {
      last = "Invalid DNS-over-HTTPS response";
      continue;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(got.body.constData());
    auto records = parseTxtResponse(std::span(data, static_cast<std::size_t>(got.body.size())), id);
    if (!records) {
      last = records.error();
      continue;
    }
    if (!records->empty()) co_return Out(std::move(*records));
  }
  co_return Out(std::unexpected("Unable to resolve DNS TXT config: " + last));
}

}  // namespace tarvolen::profiles
