/*
 * Turns the raw bytes of a received DNS reply into an owned Msg, or an error naming what was
 * wrong. The function for each transport tests its outer conditions first (length prefix, HTTP
 * status, size), then unpacks, and copies the bytes once they have passed. A separate check
 * compares the reply's question with the query's, and quoteBody renders an unreadable HTTP body
 * for the error text. No state is kept between calls.
 */
#include "korvel/dns/replies.h"

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"

#include <cctype>

namespace korvel::dns {

namespace {
// Counted in body bytes before escaping; a byte written as \xNN takes four characters, so the
// quoted text can be longer.
constexpr size_t kQuotedBody = 64;
}

Result<Msg> checkStreamReply(std::span<const uint8_t> reply, uint16_t id) {
  // Unpacking comes first, so the id is read from bytes already known to form a message.
  if (auto v = Unpack(reply); !v) return Fail(v.error());
  if (MsgID(reply) != id) return Fail(Error("id mismatch"));
  return Msg(reply.begin(), reply.end());
}

namespace {
bool sameQuestion(const Question& a, const Question& b) {
  if (a.Type != b.Type || a.Class != b.Class || a.Wire.size() != b.Wire.size()) return false;
  // Label lengths never fall in 'A'..'Z', so folding the whole wire form folds only the letters.
  for (size_t i = 0; i < a.Wire.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a.Wire[i])) != std::tolower(static_cast<unsigned char>(b.Wire[i])))
      return false;
  return true;
}
std::string questionText(const Question& q) {
  std::string s = QuestionString(q);
  for (auto& c : s)
    if (c == '\t') c = ' ';
  // Drops the first character of QuestionString's text, which must therefore not be empty.
  return s.substr(1);
}
}  // namespace

Error checkReplyQuestion(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
  auto q = Unpack(query);
  auto r = Unpack(reply);
  // No error here can also mean that nothing was compared: a message did not unpack, or the query
  // holds no question.
  if (!q || !r || q->Questions.empty()) return {};
  if (r->Questions.empty())
    return Errorf("reply answers another question: none, asked %s", questionText(q->Questions[0]));
  if (!sameQuestion(q->Questions[0], r->Questions[0]))
    return Errorf("reply answers another question: %s, asked %s", questionText(r->Questions[0]),
                  questionText(q->Questions[0]));
  return {};
}

Result<Msg> checkDoQReply(std::span<const uint8_t> stream, std::string_view addr) {
  if (stream.size() < 2) return Fail(Errorf("reading response length from %s: %w", addr, ErrUnexpectedEOF()));
  // Big-endian length: bytes 0x01 0x2c give 300. Bytes beyond that length are ignored, while fewer
  // are an unexpected end.
  size_t n = size_t(stream[0]) << 8 | stream[1];
  if (n == 0) return Fail(Errorf("received empty response from %s", addr));
  if (stream.size() - 2 < n) return Fail(Errorf("reading response from %s: %w", addr, ErrUnexpectedEOF()));
  auto m = stream.subspan(2, n);
  if (auto v = Unpack(m); !v) return Fail(Errorf("unpacking response from %s: %w", addr, v.error()));
  return Msg(m.begin(), m.end());
}

Result<Msg> checkDoHReply(int status, std::string_view body, std::string_view url) {
  if (status != 200) return Fail(Errorf("expected status %d, got %d from %s", 200, status, url));
  // A body of exactly kMaxDoHBody bytes still passes.
  if (body.size() > kMaxDoHBody) return Fail(Errorf("reading %s: http: body larger than %d bytes", url, kMaxDoHBody));
  auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (auto v = Unpack(data); !v) {
    return Fail(Errorf("unpacking response from %s: body is %s: %w", url, quoteBody(body), v.error()));
  }
  if (MsgID(data) != 0) return Fail(Error("id mismatch"));
  return Msg(data.begin(), data.end());
}

std::string quoteBody(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : body.substr(0, kQuotedBody)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Control bytes and those from 0x7f up become two hex digits: a newline is written as \x0a.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
  if (body.size() > kQuotedBody) out += "...";
  return out;
}

std::string base64URL(std::span<const uint8_t> in) { return EncodeBase64(in, Base64::RawURL); }

}  // namespace korvel::dns
