/*
 * Decodes a chunked body with a state machine that can stop after any byte and go on in the next
 * call. Framing lines are gathered in line_ until their LF arrives and are then checked whole,
 * while chunk data is copied straight from input to output. A size line leads to data or, for size
 * zero, to the trailer, and an empty trailer line ends the body. Once the decoder is done or has
 * failed, further calls take nothing.
 */
#include "korvel/component/http/chunked.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace korvel::http {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns upper-case ASCII letters into lower-case ones, so one range check
  // serves both; '@' and '[' become 0x60 and 0x7B, just outside it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void skipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && isBlank(s[i])) ++i;
}

size_t token(std::string_view s, size_t& i) {
  size_t from = i;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return i - from;
}

// A quoted string at s[i] (on its opening quote); false when it is cut or holds a control byte.
bool quoted(std::string_view s, size_t& i) {
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      // The byte after a backslash is taken here, so an escaped quote does not end the string; a
      // backslash at the end of the line leaves the string open.
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return false;
}

// The extensions after a chunk size: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool extensions(std::string_view s, size_t i) {
  for (;;) {
    skipBlanks(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skipBlanks(s, i);
    if (token(s, i) == 0) return false;
    skipBlanks(s, i);
    if (i < s.size() && s[i] == '=') {
      ++i;
      skipBlanks(s, i);
      if (i < s.size() && s[i] == '"') {
        if (!quoted(s, i)) return false;
      } else if (token(s, i) == 0) {
        return false;
      }
    }
  }
}

}  // namespace

void ChunkedDecoder::fail(std::string text) {
  state_ = state::failed;
  err_ = Error(std::move(text));
}

void ChunkedDecoder::sizeLine() {
  std::string_view s = line_;
  size_t i = 0;
  uint64_t size = 0;
  for (; i < s.size(); ++i) {
    int v = hexValue(static_cast<unsigned char>(s[i]));
    if (v < 0) break;
    // Sizes stay below 2^63, so that they fit every signed count they meet later.
    if (size > (uint64_t{INT64_MAX} >> 4)) return fail("http: chunk size too large");
    // The limit tested before the shift is 2^59 - 1, so the result is at most 2^63 - 1. For "1a"
    // the size goes 1, then 16 + 10 = 26.
    size = (size << 4) | static_cast<uint64_t>(v);
  }
  if (i == 0) return fail("http: invalid chunk size line");
  if (!extensions(s, i)) return fail("http: invalid chunk extension");
  left_ = size;
  state_ = size == 0 ? state::trailer : state::data;
}

void ChunkedDecoder::trailerLine() {
  std::string_view s = line_;
  if (s.empty()) {
    state_ = state::done;
    return;
  }
  size_t i = 0;
  // The colon must follow the name at once: "Name : x" is refused for its blank.
  if (token(s, i) == 0 || i == s.size() || s[i] != ':') return fail("http: invalid trailer field");
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return fail("http: invalid trailer field");
  }
}

ChunkedDecoder::Step ChunkedDecoder::Decode(std::span<const std::byte> in, std::span<std::byte> out) {
  Step st;
  auto text = reinterpret_cast<const char*>(in.data());
  while (st.consumed < in.size()) {
    size_t have = in.size() - st.consumed;
    switch (state_) {
      case state::done:
      case state::failed:
        return st;
      case state::data: {
        size_t room = out.size() - st.produced;
        // A full output stops only the copying of data; line ends, size lines and trailers are
        // still read when there is no room.
        if (room == 0) return st;
        // At least 1, because left_, room and have are all above zero here, so the loop always
        // advances.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, std::min(room, have)));
        std::memcpy(out.data() + st.produced, in.data() + st.consumed, n);
        st.consumed += n;
        st.produced += n;
        left_ -= n;
        if (left_ == 0) state_ = state::dataEnd;
        break;
      }
      case state::dataEnd: {
        // crlfSeen_ lasts between calls, so the CR and the LF may arrive in different inputs.
        char want = crlfSeen_ == 0 ? '\r' : '\n';
        if (text[st.consumed] != want) {
          fail("http: malformed chunked encoding");
          return st;
        }
        ++st.consumed;
        if (++crlfSeen_ == 2) {
          crlfSeen_ = 0;
          state_ = state::size;
        }
        break;
      }
      case state::size:
      case state::trailer: {
        const bool trailer = state_ == state::trailer;
        auto from = text + st.consumed;
        auto lf = static_cast<const char*>(std::memchr(from, '\n', have));
        size_t take = lf ? static_cast<size_t>(lf - from) + 1 : have;
        // All trailer lines share one budget: after 16000 bytes, the next line may take 384. The
        // inner min keeps the unsigned subtraction from wrapping.
        size_t limit = trailer ? kMaxTrailerBytes - std::min(trailerBytes_, kMaxTrailerBytes) : kMaxChunkLineBytes;
        // Tested before appending, and also for a line still without its LF, so line_ never grows
        // beyond the limit.
        if (line_.size() + take > limit) {
          fail(trailer ? "http: chunked trailer too large" : "http: chunk size line too long");
          return st;
        }
        line_.append(from, take);
        st.consumed += take;
        // The input is used up; the partial line stays in line_ for the next call.
        if (!lf) break;
        // Only CR LF ends a line: a bare LF, or a CR anywhere else, is refused by the line checks.
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
          fail("http: malformed chunked encoding");
          return st;
        }
        if (trailer) trailerBytes_ += line_.size();
        line_.resize(line_.size() - 2);
        if (trailer) {
          trailerLine();
        } else {
          sizeLine();
        }
        line_.clear();
        break;
      }
    }
  }
  return st;
}

}  // namespace korvel::http
