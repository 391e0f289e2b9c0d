/*
 * Serves tunnel sessions over HTTP: session bytes are copied into a chunked response, request
 * bodies are written into a session, or one request and its response are joined into a single
 * connection. pullSession, pollPush and streamPush find the session by token, answer 403 when
 * there is none, close the connection themselves and return HandleDone. A pull and the pushes for
 * one token are separate requests that meet in the session's conn. streamDuplex needs no token; on
 * success it returns HandleStartTunnel with a bodyConn that stays open. A chunkedWriter must
 * follow the response head, and its Close must come last.
 */
#include "korvel/transport/sudoku/obfs/httpmask/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/sudoku/obfs/httpmask/server.h"

namespace korvel::sudoku::httpmask {

namespace {

std::span<const std::byte> asBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string stripSpace(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

// Whether a session read ended the way a quiet or finished session does, not by a fault of the session.
bool endsQuietly(const Error& e) {
  // A timeout counts as quiet because pullSession sets a read deadline of its own, so running into
  // it says only that the session had nothing to send.
  return e.Timeout() || e.Is(ErrEOF()) || e.Is(ErrClosedPipe()) || e.Is(ErrNetClosing());
}

}  // namespace

net::Task<Error> writeTunnelResponseHeader(net::Conn& w) { co_return co_await net::WriteFull(w, asBytes(kTunnelResponseHead)); }

// Builds the size line, the data and the closing CR LF in frame_, so that 26 bytes go out as
// "1a\r\n", the data and "\r\n". The suspended write still points into frame_, so a second Write
// must not start before the first has finished.
net::Task<Result<size_t>> chunkedWriter::Write(std::span<const std::byte> b) {
  // A chunk of size zero means the end of the body, so an empty write must send nothing.
  if (b.empty()) co_return size_t(0);
  frame_ = Sprintf("%x\r\n", b.size());
  frame_.append(reinterpret_cast<const char*>(b.data()), b.size());
  frame_ += "\r\n";
  auto c = c_;
  if (auto err = co_await net::WriteFull(*c, asBytes(frame_))) co_return Fail(err);
  co_return b.size();
}

// Leaves out the CR LF that ends the body after the last chunk. The callers send it themselves,
// once this write has succeeded.
net::Task<Error> chunkedWriter::Close() {
  auto c = c_;
  co_return co_await net::WriteFull(*c, asBytes("0\r\n"));
}

net::Task<Result<size_t>> requestBodyReader::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  auto r = r_;
  if (kind_ == kind::untilEnd) co_return co_await r->Read(b);
  if (kind_ == kind::length) {
    if (left_ <= 0) co_return Fail(ErrEOF());
    // Never asks for more than the body still holds, so that bytes after it are not handed out as
    // body.
    if (int64_t(b.size()) > left_) b = b.first(size_t(left_));
    auto n = co_await r->Read(b);
    // An end of input while left_ is above zero is a body cut short. It must not look like ErrEOF,
    // which the push handlers take as a complete body.
    if (!n) co_return Fail(n.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : n.error());
    left_ -= int64_t(*n);
    co_return *n;
  }
  // A decode step may consume framing alone and produce no data, so the loop goes on until there
  // is data, an end or an error. Done is asked before Peek, since a finished body on an open
  // connection would otherwise wait for bytes that need not come.
  for (;;) {
    if (dec_.Done()) co_return Fail(ErrEOF());
    if (dec_.Err()) co_return Fail(dec_.Err());
    if (r->Buffered() == 0) {
      auto p = co_await r->Peek(1);
      if (p.data.empty()) co_return Fail(p.err.Is(ErrEOF()) ? ErrUnexpectedEOF() : p.err);
    }
    auto step = dec_.Decode(r->Unread(), b);
    // Drops just what the decoder used; what did not fit into b stays buffered for the next Read.
    r->Consume(step.consumed);
    if (step.produced > 0) co_return step.produced;
  }
}

Result<requestBodyReaderPtr> newRequestBodyReader(net::ConnPtr c, const std::map<std::string, std::string>& headers) {
  using kind = requestBodyReader::kind;
  // Chunked wins over a content-length when both are present. The name is matched in any letter
  // case and anywhere in the value.
  if (auto it = headers.find("transfer-encoding"); it != headers.end() && lower(it->second).find("chunked") != std::string::npos)
    return std::make_shared<requestBodyReader>(std::move(c), kind::chunked, 0);
  auto it = headers.find("content-length");
  if (it == headers.end() || it->second.empty())
    return std::make_shared<requestBodyReader>(std::move(c), kind::untilEnd, 0);
  const std::string v = stripSpace(it->second);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be a number: "12x" stops early at the x, "-1" is negative, and a value
  // of spaces alone leaves nothing to parse. All three are refused.
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return Fail("invalid content-length");
  return std::make_shared<requestBodyReader>(std::move(c), kind::length, n);
}

// Returns at once. The spawned task holds its own references to raw_ and writer_, so it may
// outlive the bodyConn. A second call skips the ending and closes the raw connection directly.
Error bodyConn::Close() {
  if (std::exchange(closed_, true)) return raw_->Close();
  // The last chunk and the body's closing CR LF, then the connection; a writer that fails only ends sooner.
  boost::asio::co_spawn(
      runtime::Strand(),
      [](net::ConnPtr raw, std::shared_ptr<chunkedWriter> w) -> net::Task<void> {
        // Bounds how long a peer that has stopped reading can keep this task and the connection
        // alive.
        raw->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
        if (!co_await w->Close()) co_await net::WriteFull(*raw, asBytes("\r\n"));
        raw->Close();
      }(raw_, writer_),
      boost::asio::detached);
  return {};
}

net::Task<HandleOutcome> TunnelServer::pullSession(net::ConnPtr c, std::string token, bool poll) {
  auto s = sessionGet(token);
  if (!s) {
    co_await writeSimpleHTTPResponse(*c, 403, "forbidden");
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, {}};
  }
  // The session is looked up before this head goes out, because after a 200 there is no way left
  // to answer 403.
  if (auto err = co_await writeTunnelResponseHeader(*c)) {
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, err};
  }
  chunkedWriter w(c);
  std::vector<std::byte> buf(32768);
  auto session = s->conn;
  Error why;
  bool writeFailed = false;
  for (;;) {
    // Set anew before each read, so pullReadTimeout limits the silence between two reads and not
    // the length of the whole download.
    session->SetReadDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(pullReadTimeout));
    auto n = co_await session->Read(buf);
    if (!n) {
      why = n.error();
      break;
    }
    // In poll mode an empty read would become an empty line, which is the sign for a poll that
    // idled.
    if (*n == 0) continue;
    std::string line;
    std::span<const std::byte> out = std::span(buf).first(*n);
    if (poll) {
      // Every read becomes a base64 line of its own, padding included: "abc" gives "YWJj" and LF,
      // and a full buffer of 32768 bytes gives 43692 characters and LF.
      line = EncodeBase64(std::string_view(reinterpret_cast<const char*>(buf.data()), *n), Base64::Std) + "\n";
      out = asBytes(line);
    }
    if (!co_await w.Write(out)) {
      // The flag is needed because why stays empty when the write fails, and an empty error is not
      // one that endsQuietly accepts.
      writeFailed = true;
      break;
    }
  }
  // A poll that idled ends with an empty line, so that its client asks again at once.
  if (poll && !writeFailed && why.Timeout() && !co_await w.Write(asBytes("\n"))) writeFailed = true;
  // An idle session, one that ended, or a client that went away keeps the session; any other fault ends it.
  if (!writeFailed && !endsQuietly(why)) sessionClose(token);
  // Close yields an Error, which is true when set, so the negation here means success, unlike the
  // Result of w.Write above.
  if (!co_await w.Close()) co_await net::WriteFull(*c, asBytes("\r\n"));
  c->Close();
  co_return HandleOutcome{HandleDone, nullptr, {}};
}

// Collects the text before decoding it, so a body that breaks off midway is answered with 400 and
// none of it reaches the session. A bad line is different: the lines before it have already been
// written by then.
net::Task<HandleOutcome> TunnelServer::pollPush(net::ConnPtr c, std::string token, requestBodyReaderPtr body) {
  auto s = sessionGet(token);
  if (!s) {
    co_await writeSimpleHTTPResponse(*c, 403, "forbidden");
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, {}};
  }
  constexpr size_t kMaxText = 1048576;
  std::string text;
  std::vector<std::byte> buf(32768);
  int code = 200;
  while (text.size() < kMaxText) {
    auto want = std::min(buf.size(), kMaxText - text.size());
    auto n = co_await body->Read(std::span(buf).first(want));
    if (!n) {
      if (!n.error().Is(ErrEOF())) code = 400;
      break;
    }
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto session = s->conn;
  for (size_t at = 0; code == 200 && at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view part = std::string_view(text).substr(at, end - at);
    // Without a final LF this steps one past the end of the text, which the loop condition allows
    // for.
    at = end + 1;
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (part.empty()) continue;
    auto d = DecodeBase64(part, Base64::Std, Base64Check::Exact);
    if (!d.ok) {
      code = 400;
      break;
    }
    if (d.bytes.empty()) continue;
    session->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(30));
    auto err = co_await net::WriteFull(*session, asBytes(d.bytes));
    // The session's conn outlives this request, so the 30 s limit must not stay behind for a later
    // write.
    session->SetWriteDeadline({});
    if (err) {
      sessionClose(token);
      // Any code other than 200 also ends the loop, so nothing more is written to the closed
      // session.
      code = 410;
    }
  }
  co_await writeSimpleHTTPResponse(*c, code, code == 200 ? "OK" : code == 400 ? "bad request" : "gone");
  c->Close();
  co_return HandleOutcome{HandleDone, nullptr, {}};
}

net::Task<HandleOutcome> TunnelServer::streamPush(net::ConnPtr c, std::string token, requestBodyReaderPtr body) {
  auto s = sessionGet(token);
  if (!s) {
    co_await writeSimpleHTTPResponse(*c, 403, "forbidden");
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, {}};
  }
  constexpr size_t kMaxBody = 1048576;
  Bytes all;
  std::vector<std::byte> buf(32768);
  int code = 200;
  while (all.size() <= kMaxBody) {
    // Reads up to one byte past the limit, which tells a full body from one that is too large:
    // 1048576 bytes pass, 1048577 give 413. Nothing is written to the session until the size is
    // known.
    auto want = std::min(buf.size(), kMaxBody + 1 - all.size());
    auto n = co_await body->Read(std::span(buf).first(want));
    if (!n) {
      if (!n.error().Is(ErrEOF())) code = 400;
      break;
    }
    auto p = reinterpret_cast<const uint8_t*>(buf.data());
    all.insert(all.end(), p, p + *n);
  }
  if (code == 200 && all.size() > kMaxBody) code = 413;
  if (code == 200 && !all.empty()) {
    auto session = s->conn;
    session->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(30));
    auto err = co_await net::WriteFull(*session, std::as_bytes(std::span(all)));
    session->SetWriteDeadline({});
    if (err) {
      sessionClose(token);
      code = 410;
    }
  }
  static constexpr std::string_view kBodies[] = {"OK", "bad request", "too large", "gone"};
  co_await writeSimpleHTTPResponse(*c, code, code == 200 ? kBodies[0] : code == 400 ? kBodies[1] : code == 413 ? kBodies[2] : kBodies[3]);
  c->Close();
  co_return HandleOutcome{HandleDone, nullptr, {}};
}

// Sends the head before it looks at the body headers, so an invalid content-length can no longer
// be answered with a status and just closes the connection.
net::Task<HandleOutcome> TunnelServer::streamDuplex(net::ConnPtr c, std::map<std::string, std::string> headers,
                                                    Bytes ahead) {
  if (auto err = co_await writeTunnelResponseHeader(*c)) {
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, err};
  }
  auto body = newRequestBodyReader(newPreBufferedConn(c, std::move(ahead)), headers);
  if (!body) {
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, body.error()};
  }
  // Writes go straight to c, while reads go through body, which starts with the bytes in ahead and
  // keeps the decoder's state.
  co_return HandleOutcome{HandleStartTunnel, std::make_shared<bodyConn>(c, *body), {}};
}

}  // namespace korvel::sudoku::httpmask
