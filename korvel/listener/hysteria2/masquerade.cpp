/*
 * Builds the HTTP handlers that answer requests with static files or with the replies of an
 * upstream site; NewMasquerade picks one of the two by the URL's scheme. The file handler sends
 * each path through resolveUnder, which decodes it, follows links and refuses what ends outside
 * the root, and then opens and reads the file in blocking jobs while the coroutine waits. The
 * proxy handler rebuilds the URL, runs the exchange over one shared transport that dials into the
 * tunnel, and copies the answer back piece by piece.
 */
#include "korvel/listener/hysteria2/masquerade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "korvel/common/base/blocking.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/transport.h"
#include "korvel/listener/inner/inner.h"
#include "korvel/log/log.h"

namespace korvel::listener::hysteria2 {

namespace fs = std::filesystem;

namespace {

// Turns each %XX into its byte, so "%41" gives 4 * 16 + 1 = 65, the letter A. A cut or non-hex
// escape such as "%4" or "%zz" gives none, and "+" stays a plus sign.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = hex(s[i + 1]), b = hex(s[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(char(a << 4 | b));
    i += 2;
  }
  return out;
}

std::string contentType(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}};
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Compares whole path components: with root "/srv/www", "/srv/www/a" passes and "/srv/www2" fails
// because the character after the prefix is not a slash. Root "/" shrinks to an empty prefix,
// under which each absolute path passes.
bool isUnder(const fs::path& root, const fs::path& p) {
  auto r = root.lexically_normal().string(), s = p.lexically_normal().string();
  if (!r.empty() && r.back() == '/') r.pop_back();
  return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/');
}

}  // namespace

std::optional<std::string> resolveUnder(const std::string& root, std::string_view requestPath) {
  auto decoded = percentDecode(requestPath);
  // A NUL byte would end the C string given to open() early, so the file opened would not be the
  // path checked.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // The root must exist. Its own links are resolved too, since the result below is compared with
  // it by text.
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Cleaned as a rooted path first, so that ".." cannot climb above the root; then links are resolved.
  fs::path rel = fs::path("/" + *decoded).lexically_normal().relative_path();
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  // Parts that do not exist are kept as they are, so a missing file passes here and fails only
  // when it is opened.
  fs::path full = fs::weakly_canonical(base / rel, ec);
  if (ec || !isUnder(base, full)) return std::nullopt;
  return full.string();
}

namespace {

// An open file that closes with its last holder: a GET the client gives up on may leave a read in the pool.
struct openFile {
  int fd = -1;
  ~openFile() {
    if (fd >= 0) ::close(fd);
  }
};

// What a GET reads from the file at once; the HTTP/3 stream holds at most a few of these before it waits.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

http::Handler NewFileMasquerade(std::string root) {
  // The captures live in the handler object and not in the coroutine frame, so the handler must
  // outlive each task it returns.
  return [root](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
    if (r.Method != "GET" && r.Method != "HEAD") {
      co_await http::NotFound(w);
      co_return;
    }
    std::string path = r.Path;
    struct opened {
      std::shared_ptr<openFile> file;
      uint64_t size;
      std::string type;
    };
    auto open = [root, path]() -> Result<opened> {
      auto file = resolveUnder(root, path);
      if (!file) return Fail("outside");
      fs::path p(*file);
      std::error_code ec;
      if (fs::is_directory(p, ec)) {
        // The index may itself be a link out.
        auto again = resolveUnder(root, (fs::path(path) / "index.html").string());
        if (!again) return Fail("outside");
        p = *again;
      }
      auto f = std::make_shared<openFile>();
      // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below
      // then refuses it.
      f->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (f->fd < 0) return Fail("unreadable");
      // The length is the opened file's, so that a file replaced meanwhile cannot change what is announced.
      struct stat st {};
      if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail("missing");
      return opened{std::move(f), uint64_t(st.st_size), contentType(p)};
    };
    auto o = co_await runtime::Blocking(nullptr, std::move(open));
    // A path outside the root, a missing file and an unreadable one all look the same to the
    // client.
    if (!o) {
      co_await http::NotFound(w);
      co_return;
    }
    w.Headers().Set("Content-Type", o->type);
    w.Headers().Set("Content-Length", std::to_string(o->size));
    w.WriteHeader(200);
    if (r.Method == "GET") {
      // Shared with the read job, which may still write into it after this coroutine has ended.
      auto buf = std::make_shared<std::vector<std::byte>>(kChunk);
      for (uint64_t at = 0; at < o->size;) {
        // Never asks beyond the announced size, even if the file has grown: 150000 bytes are read
        // as 65536, 65536 and 18928.
        const size_t want = size_t(std::min<uint64_t>(kChunk, o->size - at));
        auto readChunk = [f = o->file, buf, want, at]() -> Result<size_t> {
          const ssize_t got = ::pread(f->fd, buf->data(), want, off_t(at));
          if (got < 0) return Fail(Errorf("read: %s", std::strerror(errno)));
          return size_t(got);
        };
        auto n = co_await runtime::Blocking(nullptr, std::move(readChunk));
        // A file cut short meanwhile ends the body early: what was announced cannot be taken back.
        if (!n || *n == 0) break;
        // Waits while the stream holds what it has not sent yet.
        if (!co_await w.Write(std::span<const std::byte>(buf->data(), *n))) break;
        at += *n;
      }
    }
    co_await w.Flush();
  };
}

http::Handler NewProxyMasquerade(constant::TunnelPtr tunnel, std::string scheme, std::string hostport,
                                 std::string pathPrefix, std::string query) {
  http::TransportOptions to;
  to.Dial = [tunnel](ContextPtr, std::string, std::string address) -> net::Task<Result<net::ConnPtr>> {
    co_return inner::HandleTcp(tunnel, address);
  };
  to.MaxIdleConns = 100;
  to.IdleConnTimeout = std::chrono::seconds(90);
  to.TLSHandshakeTimeout = std::chrono::seconds(10);
  to.ExpectContinueTimeout = std::chrono::seconds(1);
  // An https upstream is checked against the kernel's trust store (custom certificates included).
  if (auto tc = ca::GetTLSConfig(ca::Option{})) to.TLSConfig = *tc;
  // HTTP/2 only where TLS can agree on it.
  to.ForceAttemptHTTP2 = scheme == "https";
  auto transport = std::make_shared<http::Transport>(std::move(to));
  return [transport, scheme, hostport, pathPrefix, query](http::ResponseWriter& w,
                                                          http::ServerRequest& r) -> net::Task<void> {
    std::string path = pathPrefix;
    // Drops one slash where both sides bring one: prefix "/site/" and path "/a" make "/site/a".
    if (!path.empty() && path.back() == '/' && !r.Path.empty() && r.Path.front() == '/') path.pop_back();
    path += r.Path.empty() ? "/" : r.Path;
    std::string q = query;
    auto mark = r.Target.find('?');
    if (mark != std::string::npos) {
      std::string rq = r.Target.substr(mark + 1);
      // The configured query comes first: "a=1" and "b=2" make "a=1&b=2", and an empty side adds
      // no "&".
      q = q.empty() ? rq : rq.empty() ? q : q + "&" + rq;
    }
    auto u = http::URL::Parse(scheme + "://" + hostport + path + (q.empty() ? "" : "?" + q));
    if (!u) {
      w.WriteHeader(502);
      co_await w.Flush();
      co_return;
    }
    http::Request req;
    req.Method = r.Method;
    req.Url = *u;
    req.Headers = r.Headers;
    // The incoming Host stays.
    if (!r.Host.empty()) req.Headers.Set("Host", r.Host);
    if (r.ContentLength != 0) req.Body = r.Body;
    auto resp = co_await transport->RoundTrip(r.Done, std::move(req));
    if (!resp) {
      log::Debugln("[Hysteria2] masquerade upstream %s: %s", hostport, resp.error().Text());
      w.WriteHeader(502);
      co_await w.Flush();
      co_return;
    }
    // Add instead of Set keeps each value of a repeated header such as Set-Cookie.
    for (const auto& [k, vs] : resp->Headers.All())
      for (const auto& v : vs) w.Headers().Add(k, v);
    w.WriteHeader(resp->StatusCode);
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      auto n = co_await resp->Body->Read(buf);
      // The status is already sent, so an upstream read error can only end the body early.
      if (!n || *n == 0) break;
      auto wr = co_await w.Write(std::span(buf).first(*n));
      if (!wr) break;
    }
    resp->Body->Close();
    co_await w.Flush();
  };
}

Result<http::Handler> NewMasquerade(const std::string& url, constant::TunnelPtr tunnel) {
  if (url.empty()) return http::Handler();
  // A relative reference parses too, so text without a scheme gets as far as the last line and
  // fails there with an empty scheme name.
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail("parse masquerade URL: " + u.error().message());
  std::string scheme = u->scheme();
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The root is the decoded path, so "%20" in the URL names a space; the proxy branch keeps path
  // and query encoded because they are put into a URL again.
  if (scheme == "file") return NewFileMasquerade(std::string(u->path()));
  if (scheme == "http" || scheme == "https") {
    std::string hostport = std::string(u->encoded_host_and_port());
    return NewProxyMasquerade(std::move(tunnel), scheme, std::move(hostport), std::string(u->encoded_path()),
                              std::string(u->encoded_query()));
  }
  return Fail("unknown masquerade URL scheme: " + scheme);
}

}  // namespace korvel::listener::hysteria2
