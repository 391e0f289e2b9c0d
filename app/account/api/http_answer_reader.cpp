/*
 * Parses an HTTP/1.x answer piece by piece as a state machine. feed() gathers bytes until the head
 * is whole, readHead() parses it, startBody() picks one framing, and readBody() takes the bytes
 * that follow, through readChunked() when the body is chunked. Body bytes reach `body_` only
 * through append(), which counts them as sent, inflates them if a coding was announced and holds
 * the result to the cap. Errors go through fail(), after which feed() takes nothing more. The
 * caller must report the connection's end with finish(), since a close-delimited body is complete
 * only then.
 */
#include "app/account/api/http_answer_reader.h"

#include <algorithm>
#include <cctype>

#include <zlib.h>

namespace tarvolen::account {

namespace {

// Bounds a chunk's size line, extensions included, so that a line without an end cannot grow
// `line_` indefinitely.
constexpr std::size_t kMaxChunkLine = 1024;

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The end of the head in `text` (the index past its empty line), or npos. Bare LF line ends are taken too.
std::size_t headEnd(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  // Eighteen digits stay below 10^18 and so fit the 64-bit result without a check in the loop. A
  // longer string is refused even if it only has leading zeros, and so are signs and blanks.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> hex(std::string_view s) {
  // Fifteen hexadecimal digits give at most 2^60 - 1, so the sum below cannot overflow.
  if (s.empty() || s.size() > 15) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// zlib's stream for a gzip or deflate body; "deflate" may come with or without its zlib wrapper.
struct HttpAnswerReader::Inflater {
  // zlib's internal state points back at this struct, so its address must not change once the
  // stream is started. The reader holds the Inflater by unique_ptr, which leaves it in place when
  // the reader itself is moved.
  z_stream z{};
  bool ready = false;
  bool ended = false;
  bool deflate = false;

  explicit Inflater(bool deflateCoding) : deflate(deflateCoding) {}
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  bool start(std::string_view first) {
    int bits = 15 + 32;  // gzip or zlib, told by the header
    if (deflate && first.size() >= 2) {
      const auto b0 = static_cast<unsigned char>(first[0]);
      const auto b1 = static_cast<unsigned char>(first[1]);
      // A zlib wrapper has 8 in the low four bits of its first byte, and its two bytes read as one
      // number divide by 31: 0x78 0x9C is 30876, or 31 * 996. Other bytes are taken as a bare
      // deflate stream, which negative window bits select.
      if ((b0 & 0x0f) != 8 || (b0 * 256 + b1) % 31 != 0) bits = -15;
    }
    ready = inflateInit2(&z, bits) == Z_OK;
    return ready;
  }
};

HttpAnswerReader::HttpAnswerReader(std::int64_t maxBody, bool bodiless, std::string storage)
    : maxBody_(maxBody), bodiless_(bodiless), body_(std::move(storage)) {
  body_.clear();
}
// The destructor and the moves are defined here because the unique_ptr needs Inflater as a
// complete type to delete it.
HttpAnswerReader::~HttpAnswerReader() = default;
HttpAnswerReader::HttpAnswerReader(HttpAnswerReader&&) noexcept = default;
HttpAnswerReader& HttpAnswerReader::operator=(HttpAnswerReader&&) noexcept = default;

std::optional<std::string> HttpAnswerReader::header(std::string_view name) const {
  // The comparison is exact and readHead() stores names in lower case, so asking for
  // "Content-Length" finds nothing.
  for (const auto& [n, v] : headers_)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> HttpAnswerReader::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers_)
    if (n == name) out.push_back(v);
  return out;
}

// `body_` is cleared rather than replaced, so its buffer is still there for takeStorage().
// `status_` and `headers_` stay as they are: after a failure in the body the head can still be
// read. The state is returned so that callers can fail and return in one statement.
HttpAnswerReader::State HttpAnswerReader::fail(Failure f, std::string text) {
  state_ = State::failed;
  failure_ = f;
  failureText_ = std::move(text);
  body_.clear();
  head_ = std::string();
  return state_;
}

HttpAnswerReader::State HttpAnswerReader::feed(std::string_view bytes) {
  while (!bytes.empty() && (state_ == State::head || state_ == State::body)) {
    if (state_ == State::head) {
      // The empty line may be split between two calls, for example "\r\n\r" and then "\n". Going
      // back two bytes meets the line feed that begins it again, without searching the whole head
      // anew.
      const std::size_t searchFrom = head_.size() >= 2 ? head_.size() - 2 : 0;
      head_.append(bytes);
      bytes = {};
      const std::size_t end = headEnd(head_, searchFrom);
      if (end == std::string::npos) {
        if (head_.size() > kMaxHead) return fail(Failure::malformed, "The answer's header is too large");
        return state_;
      }
      // What follows the head is the body's first bytes (or the next answer after an interim one).
      std::string rest = head_.substr(end);
      head_.resize(end);
      if (readHead() == State::failed) return state_;
      // A state that is still `head` means that readHead() skipped an interim answer, so the rest
      // begins another head.
      if (state_ == State::head) {
        head_ = std::move(rest);
        // An interim answer may be followed at once by the final one's whole head.
        if (headEnd(head_, 0) != std::string::npos) {
          // The text is moved out first because feed() appends what it is given to `head_`; left
          // there, it would appear twice.
          std::string again = std::move(head_);
          head_.clear();
          return feed(again);
        }
        // `bytes` is empty by now, so this ends the loop, and the partial head waits in `head_`
        // for the next call.
        continue;
      }
      if (rest.empty()) return state_;
      std::string_view restView = rest;
      readBody(restView);
      return state_;
    }
    readBody(bytes);
  }
  return state_;
}

HttpAnswerReader::State HttpAnswerReader::finish() {
  if (state_ == State::done || state_ == State::failed) return state_;
  // Here the connection's end is the body's proper end. A length-framed body with bytes
  // outstanding, or a chunked one without its closing empty line, counts as truncated instead.
  if (state_ == State::body && framing_ == Framing::close) {
    state_ = State::done;
    return state_;
  }
  return fail(Failure::truncated, state_ == State::head && head_.empty()
                                      ? "The connection closed before an answer"
                                      : "The connection closed before the answer's end");
}

HttpAnswerReader::State HttpAnswerReader::readHead() {
  std::vector<std::string_view> lines;
  std::string_view text = head_;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  // "HTTP/1.x 200 Reason"
  const std::string_view first = lines.empty() ? std::string_view() : lines.front();
  // The shortest line accepted is twelve characters, as in "HTTP/1.1 200": the minor version at
  // index 7, a blank at 8, the code at 9 to 11. After that comes either the end of the line or a
  // blank before the reason.
  if (first.size() < 12 || first.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(first[7])) ||
      first[8] != ' ' || (first.size() > 12 && first[12] != ' '))
    return fail(Failure::malformed, "The answer is not HTTP");
  const auto code = decimal(first.substr(9, 3));
  if (!code || *code < 100) return fail(Failure::malformed, "The answer is not HTTP");
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    // A folded line, a missing colon or a name with blanks: not a header.
    if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
      return fail(Failure::malformed, "The answer's header is not valid");
    headers.emplace_back(asciiLower(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  // The views in `lines` point into `head_`, so it can be cleared only now that the code and the
  // headers have been copied out.
  head_.clear();
  // Interim answers (100 Continue and the like) precede the real one; 101 would switch protocols, never asked.
  if (*code < 200 && *code != 101) return state_;
  status_ = static_cast<int>(*code);
  headers_ = std::move(headers);
  return startBody();
}

HttpAnswerReader::State HttpAnswerReader::startBody() {
  state_ = State::body;
  // The only code below 200 that gets here is 101, as readHead() returns early for the other
  // interim ones.
  if (bodiless_ || status_ == 204 || status_ == 304 || status_ < 200) {
    framing_ = Framing::none;
    state_ = State::done;
    return state_;
  }
  // The value is compared as a whole. With any other coding, or a list of them, no inflater is
  // made and the body is kept as sent.
  const auto coding = asciiLower(header("content-encoding").value_or(""));
  if (coding == "gzip" || coding == "x-gzip" || coding == "deflate")
    inflater_ = std::make_unique<Inflater>(coding == "deflate");
  // Transfer-Encoding takes precedence: when it is present, Content-Length is not looked at.
  const auto transfer = headerValues("transfer-encoding");
  if (!transfer.empty()) {
    // The last coding frames the body: chunked, or else the body runs to the connection's end.
    std::string_view last = transfer.back();
    // For "gzip, chunked" this leaves " chunked", and the blank is trimmed before the comparison.
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    framing_ = asciiLower(trimBlanks(last)) == "chunked" ? Framing::chunked : Framing::close;
    return state_;
  }
  const auto lengths = headerValues("content-length");
  if (lengths.empty()) {
    framing_ = Framing::close;
    return state_;
  }
  std::optional<std::int64_t> length;
  for (const auto& value : lengths) {
    const auto v = decimal(trimBlanks(value));
    // Repeated headers are accepted when they agree: "5" and "5" give 5, while "5" and "6" fail. A
    // single "5, 5" fails too, since decimal() takes nothing but digits.
    if (!v || (length && *length != *v)) return fail(Failure::malformed, "The answer's length is not valid");
    length = v;
  }
  if (*length > maxBody_) return fail(Failure::tooLarge, "The answer's announced length is past the cap");
  framing_ = Framing::length;
  remaining_ = *length;
  // Only without compression is the announced length also the final size, so only then is the room
  // made at once. The check against the cap above must come first, as it bounds this reservation.
  if (!inflater_ && static_cast<std::size_t>(*length) > body_.capacity()) body_.reserve(static_cast<std::size_t>(*length));
  // An empty body is finished here, because no further bytes may come to finish it in readBody().
  if (remaining_ == 0) state_ = State::done;
  return state_;
}

HttpAnswerReader::State HttpAnswerReader::readBody(std::string_view& bytes) {
  switch (framing_) {
    case Framing::length: {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(bytes.size())));
      if (!append(bytes.substr(0, n))) return state_;
      remaining_ -= static_cast<std::int64_t>(n);
      bytes = {};  // bytes past the answer are not ours
      if (remaining_ == 0) state_ = State::done;
      return state_;
    }
    // Nothing in the bytes marks the end of this framing, so the state stays `body` until
    // finish(), unless append() fails.
    case Framing::close:
      append(bytes);
      bytes = {};
      return state_;
    case Framing::chunked:
      return readChunked(bytes);
    case Framing::none:
      bytes = {};
      state_ = State::done;
      return state_;
  }
  return state_;
}

// Moves bytes up to and including the line feed into `line`, which may take several calls. False
// means either that the line is not complete yet or that the answer has failed, so callers just
// leave the switch and let their loop test `bytes` and `state_`. The two bytes beyond `limit` are
// room for "\r\n"; a limit of 0 therefore admits two bytes at most.
bool HttpAnswerReader::takeLine(std::string_view& bytes, std::string& line, std::size_t limit) {
  const std::size_t nl = bytes.find('\n');
  const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
  if (line.size() + take > limit + 2) {
    fail(Failure::malformed, "A chunk's framing is not valid");
    return false;
  }
  line.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  return nl != std::string_view::npos;
}

HttpAnswerReader::State HttpAnswerReader::readChunked(std::string_view& bytes) {
  // `chunk_`, `remaining_` and `line_` persist between calls, so the input may be cut at any byte.
  // For "5\r\nhello\r\n0\r\n\r\n" the steps are size (5), data (hello), dataEnd, size (0),
  // trailer, and the last empty line sets `done`.
  while (!bytes.empty() && state_ == State::body) {
    switch (chunk_) {
      case Chunk::size: {
        if (!takeLine(bytes, line_, kMaxChunkLine)) break;
        std::string_view size = line_;
        // Extensions after a semicolon are ignored: "1a;x=y" is read as "1a", which is 26.
        if (const auto semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
        while (!size.empty() && (size.back() == '\n' || size.back() == '\r')) size.remove_suffix(1);
        const auto n = hex(trimBlanks(size));
        // `size` is a view into `line_`, so the line may be cleared only after hex() has read it.
        line_.clear();
        if (!n) return fail(Failure::malformed, "A chunk's size is not valid");
        if (*n == 0) {
          chunk_ = Chunk::trailer;
          break;
        }
        // A chunk that would take the body past the cap is refused before its bytes come.
        if (rawRead_ + *n > maxBody_) return fail(Failure::tooLarge, "A chunk takes the answer past the cap");
        remaining_ = *n;
        chunk_ = Chunk::data;
        break;
      }
      case Chunk::data: {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(bytes.size())));
        if (!append(bytes.substr(0, n))) return state_;
        bytes.remove_prefix(n);
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ == 0) chunk_ = Chunk::dataEnd;
        break;
      }
      case Chunk::dataEnd: {
        if (!takeLine(bytes, line_, 0)) break;
        const bool empty = line_ == "\r\n" || line_ == "\n";
        line_.clear();
        if (!empty) return fail(Failure::malformed, "A chunk's framing is not valid");
        chunk_ = Chunk::size;
        break;
      }
      case Chunk::trailer: {
        // Trailer fields are read line by line and dropped, so they do not show up in `headers_`.
        // The empty line ends the answer.
        if (!takeLine(bytes, line_, kMaxHead)) break;
        const bool empty = line_ == "\r\n" || line_ == "\n";
        line_.clear();
        if (empty) state_ = State::done;
        break;
      }
    }
  }
  return state_;
}

bool HttpAnswerReader::append(std::string_view bytes) {
  if (state_ != State::body) return false;
  // Counted before decoding, so the cap also holds for the bytes as sent. The decoded size has its
  // own check in the loop below.
  rawRead_ += static_cast<std::int64_t>(bytes.size());
  if (rawRead_ > maxBody_) {
    fail(Failure::tooLarge, "The answer is past the cap");
    return false;
  }
  if (!inflater_) {
    reserveMore(bytes.size());
    body_.append(bytes);
    return true;
  }
  // Bytes behind the end of the compressed stream still count towards the cap but are otherwise
  // dropped.
  if (inflater_->ended || bytes.empty()) return true;
  if (!inflater_->ready && !inflater_->start(bytes)) {
    fail(Failure::malformed, "The answer's compressed body is not valid");
    return false;
  }
  z_stream& z = inflater_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char out[16 << 10];
  // Until the input is used and zlib holds no more output for it.
  do {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR is no damage to the stream; it only says that inflate() could make no progress
    // with the input and room it had.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      fail(Failure::malformed, "The answer's compressed body is not valid");
      return false;
    }
    const std::size_t made = sizeof out - z.avail_out;
    // Checked before the piece is appended, so a small input that expands greatly is stopped after
    // at most one output buffer beyond the cap, and `body_` itself does not pass it.
    if (static_cast<std::int64_t>(body_.size() + made) > maxBody_) {
      fail(Failure::tooLarge, "The answer is past the cap");
      return false;
    }
    reserveMore(made);
    body_.append(out, made);
    if (rc == Z_STREAM_END) inflater_->ended = true;
    // When the output buffer is filled exactly as the input runs out, the loop turns once more in
    // case zlib holds more. If it does not, inflate() makes nothing, and this ends the loop.
    if (rc == Z_BUF_ERROR && made == 0) break;
  } while ((z.avail_in > 0 || z.avail_out == 0) && !inflater_->ended);
  return true;
}

void HttpAnswerReader::reserveMore(std::size_t n) {
  const std::size_t need = body_.size() + n;
  if (need <= body_.capacity()) return;
  // With 900 bytes held, a capacity of 1000, a cap of 1500 and 200 more to come, `need` is 1100,
  // doubling would give 2000, and 1500 is reserved. append() has already checked the cap, so
  // `need` does not exceed it.
  body_.reserve(std::max(need, std::min(body_.capacity() * 2, static_cast<std::size_t>(maxBody_))));
}

}  // namespace tarvolen::account
