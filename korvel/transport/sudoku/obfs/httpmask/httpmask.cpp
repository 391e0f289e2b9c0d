/*
 * Writes one random browser-like HTTP request head ahead of a stream and, on the receiving end,
 * reads such a head back off a buffered connection. The writing side borrows a string and a random
 * generator from process-wide, mutex-guarded pools, fills the string from the value tables, sends
 * it and gives both back. The reading side takes lines until a blank one and returns all the bytes
 * it took along with the outcome. The helpers at the end clean up hosts, modes and path roots;
 * joining and stripping a root both go through the same normalisation, so they agree on its form.
 */
#include "korvel/transport/sudoku/obfs/httpmask/httpmask.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "korvel/common/base/addr.h"

namespace korvel::sudoku::httpmask {

// The array sizes are repeated in the header and must change with the entries. Adjacent literals
// join, so a lost comma merges two values and leaves an empty view in the last slot.
const std::array<std::string_view, 8> userAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36",
};
const std::array<std::string_view, 4> accepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
const std::array<std::string_view, 5> acceptLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7", "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
    "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
const std::array<std::string_view, 3> acceptEncodings = {"gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};
// Every entry starts with a slash, so a normalised root can be put straight in front.
const std::array<std::string_view, 10> maskPaths = {"/api/v1/upload", "/data/sync",    "/uploads/raw", "/api/report",
                                                    "/feed/update",   "/v2/events",    "/v1/telemetry", "/session",
                                                    "/stream",        "/ws"};
const std::array<std::string_view, 3> contentTypes = {"application/octet-stream", "application/x-protobuf",
                                                      "application/json"};

namespace {

using generator = std::mt19937_64;

// Holds idle generators only. One in use belongs to its pooledRand alone, so drawing numbers needs
// no lock.
struct rngPoolT {
  std::mutex mu;
  std::vector<std::unique_ptr<generator>> free;
};
// The pools are never destroyed: the runtime's threads can still be writing request heads while the process exits.
rngPoolT& rngPool() {
  static auto* p = new rngPoolT;
  return *p;
}

struct bufPoolT {
  std::mutex mu;
  std::vector<std::string> free;
  std::string get() {
    std::lock_guard lk(mu);
    if (free.empty()) {
      std::string s;
      s.reserve(1024);
      return s;
    }
    auto s = std::move(free.back());
    free.pop_back();
    return s;
  }
  // Takes the string by value, so the caller has given up its buffer. Clearing keeps the capacity
  // for the next head.
  void put(std::string s) {
    // A head that grew the buffer past this is rare; keeping it would pin the memory.
    if (s.capacity() > 4096) return;
    s.clear();
    std::lock_guard lk(mu);
    free.push_back(std::move(s));
  }
};
bufPoolT& bufPool() {
  static auto* p = new bufPoolT;
  return *p;
}

template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& t, pooledRand& r) {
  return t[size_t(r.below(N))];
}

// Appends to b without clearing it, so b must come in empty. Path and content type are drawn
// before the branch, although only the POST form uses the type.
void buildInto(std::string& b, std::string_view host, std::string_view pathRoot, pooledRand& r) {
  std::string path = joinPathRoot(pathRoot, pick(maskPaths, r));
  std::string_view ctype = pick(contentTypes, r);
  // Draws 2 to 9 give a POST, eight in ten; 0 and 1 fall through to the WebSocket upgrade.
  if (r.below(10) >= 2) {
    b.append("POST ").append(path).append(" HTTP/1.1\r\n");
    // Moving the string through the call and back keeps its reserved buffer instead of copying it.
    b = appendCommonHeaders(std::move(b), host, r);
    b.append("Content-Type: ").append(ctype).append("\r\n");
    // The sum runs from 4096 to 4096 + 10481664 = 10485760. The length is only announced; no body
    // is written here.
    b.append("Content-Length: ").append(std::to_string(4096 + r.below(10481665))).append("\r\n");
    if (r.below(2) == 0) b.append("X-Requested-With: XMLHttpRequest\r\n");
    if (r.below(3) == 0) b.append("Referer: https://").append(trimPortForHost(host)).append("/\r\n");
    b.append("\r\n");
    return;
  }
  uint8_t key[16];
  for (auto& k : key) k = uint8_t(r.below(256));
  // Sixteen bytes encode to 24 characters, and EVP_EncodeBlock adds a terminating NUL, so 25 of
  // the 32 are used. The append below takes 24 to leave the NUL out.
  char enc[32];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc), key, 16);
  b.append("GET ").append(path).append(" HTTP/1.1\r\n");
  b = appendCommonHeaders(std::move(b), host, r);
  b.append("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n");
  b.append("Sec-WebSocket-Key: ").append(enc, 24).append("\r\n");
  b.append("Origin: https://").append(trimPortForHost(host)).append("\r\n\r\n");
}

}  // namespace

// One line up to and including LF; a line longer than the reader's buffer ends with its buffer-full error.
net::Task<Error> readHeadLine(net::BufReader& r, Bytes& out) {
  // Nothing is consumed until a line is complete or reading has to stop, so each round searches
  // all unread bytes again from the start.
  for (;;) {
    auto un = r.Unread();
    auto* p = reinterpret_cast<const uint8_t*>(un.data());
    if (auto* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', un.size()))) {
      size_t n = size_t(nl - p) + 1;
      out.insert(out.end(), p, p + n);
      r.Consume(n);
      co_return Error();
    }
    // Tested after the search, so a full buffer that does contain an LF still counts as a line.
    // Without this exit the peek below would ask for more than the buffer can hold.
    if (r.Buffered() >= r.Size()) {
      out.insert(out.end(), p, p + un.size());
      r.Consume(un.size());
      co_return net::ErrBufferFull();
    }
    // Asking for one byte more than is buffered waits for new data without consuming any.
    auto pr = co_await r.Peek(r.Buffered() + 1);
    if (pr.err) {
      auto rest = r.Unread();
      auto* q = reinterpret_cast<const uint8_t*>(rest.data());
      out.insert(out.end(), q, q + rest.size());
      r.Consume(rest.size());
      co_return pr.err;
    }
  }
}

// The result points into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

pooledRand::pooledRand() {
  auto& pool = rngPool();
  {
    std::lock_guard lk(pool.mu);
    if (!pool.free.empty()) {
      // Ownership leaves the unique_ptr for the raw g_, and the destructor wraps it again. The
      // emptied slot is then popped.
      g_ = pool.free.back().release();
      pool.free.pop_back();
      return;
    }
  }
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Generators made in the same nanosecond still differ.
  static std::atomic<uint64_t> made{0};
  // The multiplier is odd, so different counter values give different products modulo 2^64, and
  // the same timestamp still yields different seeds.
  g_ = new generator(uint64_t(now.count()) ^ (made.fetch_add(1) * 0x9E3779B97F4A7C15ull));
}

pooledRand::~pooledRand() {
  auto& pool = rngPool();
  std::lock_guard lk(pool.mu);
  pool.free.emplace_back(static_cast<generator*>(g_));
}

uint64_t pooledRand::below(uint64_t n) {
  // The distribution's bounds are inclusive, hence n - 1; n must be at least 1, since 0 would wrap
  // to the full 64-bit range.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(*static_cast<generator*>(g_));
}

// Adds neither the request line nor the closing blank line; the caller writes the first before and
// the second after.
std::string appendCommonHeaders(std::string b, std::string_view host, pooledRand& r) {
  b.append("Host: ").append(host).append("\r\n");
  b.append("User-Agent: ").append(pick(userAgents, r)).append("\r\n");
  b.append("Accept: ").append(pick(accepts, r)).append("\r\n");
  b.append("Accept-Language: ").append(pick(acceptLanguages, r)).append("\r\n");
  b.append("Accept-Encoding: ").append(pick(acceptEncodings, r)).append("\r\n");
  b.append("Connection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n");
  return b;
}

std::string buildRandomRequestHeader(std::string_view host, std::string_view pathRoot) {
  pooledRand r;
  std::string b;
  buildInto(b, host, pathRoot, r);
  return b;
}

net::Task<Error> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                                      std::string_view pathRoot) {
  // The string lives in the coroutine frame because the write below only views its bytes. It goes
  // back to the pool after a failed write too.
  std::string b = bufPool().get();
  {
    // The inner scope returns the generator before the write suspends, so a slow peer doesn't keep
    // it out of the pool.
    pooledRand r;
    buildInto(b, host, pathRoot, r);
  }
  auto res = co_await w.Write(std::as_bytes(std::span(b.data(), b.size())));
  bufPool().put(std::move(b));
  co_return res ? Error() : res.error();
}

net::Task<std::pair<Bytes, Error>> ConsumeHeader(net::BufReader& r) {
  Bytes consumed;
  if (auto e = co_await readHeadLine(r, consumed)) co_return std::pair{std::move(consumed), e};
  static constexpr std::string_view methods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "};
  // This view is valid only until consumed grows or is moved from, so the error text below is
  // built before the move.
  std::string_view line(reinterpret_cast<const char*>(consumed.data()), consumed.size());
  bool ok = std::any_of(std::begin(methods), std::end(methods), [&](auto m) { return line.starts_with(m); });
  if (!ok) {
    Error e("invalid method or garbage: " + std::string(trimSpace(line)));
    co_return std::pair{std::move(consumed), e};
  }
  for (;;) {
    // An index rather than a pointer, because reading the next line may reallocate the vector.
    size_t start = consumed.size();
    if (auto e = co_await readHeadLine(r, consumed)) co_return std::pair{std::move(consumed), e};
    size_t n = consumed.size() - start;
    bool crlf = n == 2 && consumed[start] == '\r';
    // A bare LF ends the head as well as CR LF does. This comes before the size check, so a head
    // whose blank line crosses the limit is still accepted.
    if (n == 1 || crlf) co_return std::pair{std::move(consumed), Error()};
    // An unauthenticated peer must not make the server buffer without end.
    if (consumed.size() > kMaxHeaderBytes) co_return std::pair{std::move(consumed), Error("http header too large")};
  }
}

bool LooksLikeHTTPRequestStart(std::string_view p) {
  // Needs exactly four bytes, so longer methods are compared by their first four letters and short
  // ones include the space. Case counts.
  if (p.size() != 4) return false;
  for (auto m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    if (p == m) return true;
  }
  return false;
}

std::string trimPortForHost(std::string_view host) {
  if (host.empty()) return std::string(host);
  auto hp = SplitHostPort(host);
  // With "example.com:8443" the host part alone is returned; if the split fails or yields an empty
  // host, the input comes back unchanged.
  if (hp && !hp->first.empty()) return hp->first;
  return std::string(host);
}

std::string normalizePathRoot(std::string_view root) {
  root = trimSpace(root);
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return "";
  // Only one path segment is allowed: " /app-1/ " becomes "/app-1", while "a/b" is refused for its
  // inner slash and gives "", the same as no root.
  for (char c : root) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return "";
  }
  return "/" + std::string(root);
}

std::string normalizeTunnelMode(std::string_view mode) {
  std::string m = asciiLower(trimSpace(mode));
  if (m == "stream" || m == "poll" || m == "ws" || m == "auto") return m;
  // An empty or unknown mode ends up here rather than as an error.
  return "legacy";
}

std::string joinPathRoot(std::string_view root, std::string_view path) {
  auto r = normalizePathRoot(root);
  // A refused root acts like an absent one, so the path stays as it was.
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

std::pair<std::string, bool> stripPathRoot(std::string_view root, std::string_view path) {
  auto r = normalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  // The added slash makes the match end at a segment: with root "app", "/app/ws" gives "/ws",
  // while "/apple/ws" and a bare "/app" fail.
  if (!path.starts_with(r + "/")) return {"", false};
  return {std::string(path.substr(r.size())), true};
}

}  // namespace korvel::sudoku::httpmask
