/*
 * Hides the start of a connection in a WebSocket upgrade and passes bytes through unframed after
 * it. The client's first Write puts the payload behind a GET head, which the server's first Read
 * takes off; the server's first Write sends a 101 head, which the client's first Read takes off.
 * Each direction has its own flag for this, so reading and writing do not depend on each other's
 * progress. Payload that arrived together with a head waits in a buffer that later reads empty
 * before they touch the connection again.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/common/pool/pool.h"
#include "korvel/transport/simple-obfs/obfs.h"

namespace korvel::obfs {
namespace {

namespace bhttp = boost::beast::http;

// The client reads the reply head in one read of this size.
constexpr size_t kReplyBuffer = 32768;
// A request head longer than this is no disguise.
constexpr size_t kMaxRequestHead = 16384;

std::mt19937& rng() {
  auto& r = ThreadEngine<std::mt19937>();
  return r;
}

// Drawn once: the version the server shows for the life of the process.
const std::pair<int, int>& serverVersion() {
  // A function-local static is initialised once even when several threads arrive together, so
  // replies of one process agree on the version.
  static const std::pair<int, int> v = [] {
    std::mt19937 r{std::random_device{}()};
    return std::pair<int, int>(std::uniform_int_distribution<int>(0, 10)(r),
                               std::uniform_int_distribution<int>(0, 11)(r));
  }();
  return v;
}

std::string randomBase64(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return EncodeBase64(std::span<const uint8_t>(b), Base64::URL);
}

std::string rfc1123Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[64];
  const size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(out, n);
}

// Copies what fits and advances offset: with 10 bytes waiting and room for 4, three calls give 4,
// 4 and 2. Once all is taken the swap frees the memory and leaves buf empty, which is the sign for
// the Read methods to return to the connection.
net::Task<Result<size_t>> handOut(std::vector<std::byte>& buf, size_t& offset, std::span<std::byte> b) {
  const size_t n = std::min(b.size(), buf.size() - offset);
  std::memcpy(b.data(), buf.data() + offset, n);
  offset += n;
  if (offset == buf.size()) {
    std::vector<std::byte>().swap(buf);
    offset = 0;
  }
  co_return n;
}

}  // namespace

std::string httpRequestHead(std::string_view host, std::string_view port, size_t bodyLength) {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/", 11};
  // The default port is left out, as HTTP clients do: port "80" gives the bare host, "8080" gives
  // host:8080.
  req.set(bhttp::field::host, port == "80" ? std::string(host) : std::string(host) + ":" + std::string(port));
  auto& r = rng();
  req.set(bhttp::field::user_agent, "curl/7." + std::to_string(std::uniform_int_distribution<int>(0, 53)(r)) + "." +
                                        std::to_string(std::uniform_int_distribution<int>(0, 1)(r)));
  // Counts the first payload alone; later writes follow on the same stream without being
  // announced.
  req.set(bhttp::field::content_length, std::to_string(bodyLength));
  req.set(bhttp::field::connection, "Upgrade");
  // The canonical spelling of this key writes "Websocket".
  req.insert("Sec-Websocket-Key", randomBase64(16));
  req.set(bhttp::field::upgrade, "websocket");
  std::ostringstream os;
  // Prints the start line and fields with the closing blank line, so the caller can append the
  // payload directly.
  os << req.base();
  return os.str();
}

std::string httpResponseHead() {
  const auto& [minor, patch] = serverVersion();
  // The accept value is random and not derived from the request's key; HTTPObfs::Read looks for
  // the blank line and does not examine the fields.
  return "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1." + std::to_string(minor) + "." + std::to_string(patch) +
         "\r\nDate: " + rfc1123Now() +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + randomBase64(16) + "\r\n\r\n";
}

// A new parser is made for each call, so data must hold everything received since the start of the
// request, not just the latest piece.
Result<requestHead> parseRequestHead(std::span<const std::byte> data) {
  bhttp::request_parser<bhttp::empty_body> p;
  // Without eager mode the parser stops behind the head, so n is the head's length even when
  // payload follows in the same buffer.
  p.eager(false);
  p.header_limit(kMaxRequestHead);
  boost::beast::error_code ec;
  const size_t n = p.put(boost::asio::buffer(data.data(), data.size()), ec);
  // An incomplete head is reported as length 0, not as an error, so that the caller reads more;
  // from 16384 bytes on it becomes an error, which bounds the caller's buffer.
  if (ec == bhttp::error::need_more) {
    if (data.size() >= kMaxRequestHead) return Fail(Error("obfs http: request head too large"));
    return requestHead{};
  }
  if (ec) return Fail(Error("obfs http: " + ec.message()));
  if (!p.is_header_done()) return requestHead{};
  const auto& req = p.get();
  requestHead h;
  h.length = n;
  // A chunked body would need its framing taken off; no client of this disguise sends one.
  h.upgrade = req.method() == bhttp::verb::get && req[bhttp::field::connection] == "Upgrade" && !p.chunked();
  return h;
}

net::Task<Result<size_t>> HTTPObfs::Write(std::span<const std::byte> b) {
  // Holds the object while the coroutine is suspended, even if the caller drops its pointer. It
  // requires ownership by a shared_ptr, which the New functions provide.
  auto self = shared_from_this();
  if (!firstRequest_) co_return co_await c_->Write(b);
  firstRequest_ = false;
  const std::string head = httpRequestHead(host_, port_, b.size());
  // Head and payload share one buffer and leave in one write. The returned count covers the
  // payload alone, since the caller knows nothing of the head.
  auto out = pool::Get(static_cast<ptrdiff_t>(head.size() + b.size()));
  std::memcpy(out.data(), head.data(), head.size());
  if (!b.empty()) std::memcpy(out.data() + head.size(), b.data(), b.size());
  if (auto e = co_await net::WriteFull(*c_, out.Bytes())) co_return Fail(e);
  co_return b.size();
}

net::Task<Result<size_t>> HTTPObfs::Read(std::span<std::byte> b) {
  auto self = shared_from_this();
  if (!buf_.empty()) co_return co_await handOut(buf_, offset_, b);
  if (!firstResponse_) co_return co_await c_->Read(b);
  auto got = pool::Get(static_cast<ptrdiff_t>(kReplyBuffer));
  auto r = co_await c_->Read(got.Bytes());
  if (!r) co_return Fail(r.error());
  const std::string_view text(reinterpret_cast<const char*>(got.data()), *r);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) co_return Fail(ErrEOF());
  firstResponse_ = false;
  // Skips the four bytes of the blank line: if 120 bytes arrived and end is 96, rest holds the
  // last 20. With room for 8 in b, 8 are returned and 12 are kept for later reads.
  const auto rest = got.Bytes().subspan(end + 4, *r - end - 4);
  const size_t n = std::min(b.size(), rest.size());
  std::memcpy(b.data(), rest.data(), n);
  if (n < rest.size()) {
    buf_.assign(rest.begin() + static_cast<ptrdiff_t>(n), rest.end());
    offset_ = 0;
  }
  // The reply head alone: the data comes with the next read.
  if (n == 0) co_return co_await c_->Read(b);
  co_return n;
}

net::Task<Result<size_t>> HTTPObfsServer::Read(std::span<std::byte> b) {
  auto self = shared_from_this();
  if (!buf_.empty()) co_return co_await handOut(buf_, offset_, b);
  if (!firstRequest_) co_return co_await c_->Read(b);
  // The head, then whatever follows it as it comes: the body and the raw stream behind it are one byte stream.
  std::vector<std::byte> head;
  std::vector<std::byte> chunk(4096);
  requestHead h;
  for (;;) {
    auto r = co_await c_->Read(chunk);
    if (!r) co_return Fail(r.error());
    // The head may be spread over several reads, so the pieces are collected and parsed again from
    // the start until a length comes back.
    head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*r));
    auto p = parseRequestHead(head);
    if (!p) co_return Fail(p.error());
    if (p->length > 0) {
      h = *p;
      break;
    }
  }
  // A well-formed request that is no upgrade ends the stream for the caller, and firstRequest_
  // stays set.
  if (!h.upgrade) co_return Fail(ErrEOF());
  firstRequest_ = false;
  // What lies behind the head is payload, cut by the head's length and not by Content-Length: 230
  // bytes received with a head of 200 leave 30 to hand out.
  if (head.size() > h.length) {
    buf_.assign(head.begin() + static_cast<ptrdiff_t>(h.length), head.end());
    offset_ = 0;
    co_return co_await handOut(buf_, offset_, b);
  }
  co_return co_await c_->Read(b);
}

net::Task<Result<size_t>> HTTPObfsServer::Write(std::span<const std::byte> b) {
  auto self = shared_from_this();
  // The reply head goes out in a write of its own before the payload, and the flag falls once that
  // write has succeeded.
  if (firstResponse_) {
    const std::string head = httpResponseHead();
    if (auto e = co_await net::WriteFull(*c_, std::as_bytes(std::span(head)))) co_return Fail(e);
    firstResponse_ = false;
  }
  co_return co_await c_->Write(b);
}

}  // namespace korvel::obfs
