// http_simple and http_post: the first write goes out as an HTTP request whose URL carries the head of the data;
// the node's first answer is an HTTP response whose header is dropped.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "korvel/common/base/format.h"
#include "korvel/common/pool/pool.h"
#include "korvel/transport/ssr/obfs/obfs.h"
#include "korvel/transport/ssr/tools/tools.h"

namespace korvel::ssr::obfs {
namespace {

// Empty fields are kept, so "a,,b" gives "a", "" and "b", and an empty input gives one empty
// string. The result therefore has at least one element, which request() needs before it picks a
// random index.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    auto p = s.find(sep, at);
    out.emplace_back(s.substr(at, p == std::string_view::npos ? std::string_view::npos : p - at));
    if (p == std::string_view::npos) return out;
    at = p + 1;
  }
}

// The search resumes behind the inserted text. With "\n" replaced by "\r\n" the new text holds the
// pattern itself, and searching it again would never end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// Every connection holds a shared pointer to this object, so the settings outlive the caller's
// handle. That is why instances have to be created through make_shared.
class httpObfs final : public Obfs, public std::enable_shared_from_this<httpObfs> {
 public:
  httpObfs(Base b, bool post) : base(std::move(b)), post(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;

  Base base;
  bool post;
};

class httpConn final : public tools::WrapConn {
 public:
  httpConn(net::ConnPtr c, std::shared_ptr<const httpObfs> o) : WrapConn(std::move(c)), obfs_(std::move(o)) {}

  net::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    // Body bytes that arrived together with the response header go out before the connection is
    // read again, which keeps the stream in order.
    if (!buf_.empty()) co_return serve(p);
    if (!hasRecvHeader_) {
      auto scratch = pool::Get(kReadSize);
      auto n = co_await c_->Read(scratch.Full());
      if (!n) co_return Fail(n.error());
      const auto* b = reinterpret_cast<const char*>(scratch.data());
      std::string_view got(b, *n);
      auto end = got.find("\r\n\r\n");
      // The blank line that ends the header has to be in this one read. Otherwise the caller gets
      // ErrEOF and the bytes read are gone.
      if (end == std::string_view::npos) co_return Fail(ErrEOF());
      hasRecvHeader_ = true;
      buf_.assign(got.begin() + static_cast<ptrdiff_t>(end + 4), got.end());
      // A header without body bytes gives nothing yet: read on rather than report an empty read.
      if (!buf_.empty()) co_return serve(p);
    }
    co_return co_await c_->Read(p);
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (hasSentHeader_) co_return co_await c_->Write(p);
    // The caller is told p.size(), not the longer request length, because it counts its own bytes.
    // The flag is set after the write succeeded, so a failed first write leaves the next one to
    // build a request again.
    auto req = request(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    auto w = co_await c_->Write(std::as_bytes(std::span(req)));
    if (!w) co_return Fail(w.error());
    hasSentHeader_ = true;
    co_return p.size();
  }

 private:
  size_t serve(std::span<std::byte> p) {
    // What does not fit into p stays in buf_ for the next Read.
    size_t n = std::min(p.size(), buf_.size());
    std::memcpy(p.data(), buf_.data(), n);
    buf_.erase(0, n);
    return n;
  }

  std::string request(std::span<const uint8_t> d) {
    const auto& b = obfs_->base;
    const size_t h = b.IVSize + 30;
    size_t head = d.size();
    // With IVSize 16, h is 46: up to 110 bytes go into the URL whole, and longer data puts 46 to
    // 110 bytes there. head thus never exceeds d.size(), on which the subtraction at the end
    // relies.
    if (d.size() > h + 64) head = h + rnd_.Intn(65);
    std::string hosts = b.Host, custom;
    // Param takes the place of Host. "a.com,b.com#X: 1\nY: 2" gives two hosts to choose from and
    // two header lines of its own.
    if (!b.Param.empty()) {
      auto hash = b.Param.find('#');
      if (hash != std::string::npos) {
        hosts = b.Param.substr(0, hash);
        custom = b.Param.substr(hash + 1);
        // Real line feeds are converted before the two-character text \n. In the other order the
        // line feeds just inserted would match again and become "\r\r\n".
        replaceAll(custom, "\n", "\r\n");
        replaceAll(custom, "\\n", "\r\n");
      } else {
        hosts = b.Param;
      }
    }
    auto list = split(hosts, ',');
    const std::string& host = list[rnd_.Intn(list.size())];
    std::string out;
    out.reserve(head * 3 + 512 + d.size());
    out += obfs_->post ? "POST /" : "GET /";
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < head; ++i) {
      // Each byte takes three characters, 0x1f becoming "%1f", hence head * 3 in the reserve
      // above.
      out.push_back('%');
      out.push_back(hex[d[i] >> 4]);
      out.push_back(hex[d[i] & 15]);
    }
    out += " HTTP/1.1\r\nHost: " + host;
    if (b.Port != 80) out += ":" + std::to_string(b.Port);
    out += "\r\n";
    // Custom headers replace the whole default set, including User-Agent and the POST content
    // type. The blank line that ends the header is added here, so Param need not carry it.
    if (!custom.empty()) {
      out += custom + "\r\n\r\n";
    } else {
      const auto& agents = UserAgents();
      out += "User-Agent: " + agents[rnd_.Intn(agents.size())];
      out += "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
             "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
      if (obfs_->post) {
        static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        out += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) out.push_back(chars[rnd_.Intn(62)]);
        out += "\r\n";
      }
      out += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    // The rest of the data follows the header as raw bytes; this appends nothing when the URL took
    // it all.
    out.append(reinterpret_cast<const char*>(d.data()) + head, d.size() - head);
    return out;
  }

  std::shared_ptr<const httpObfs> obfs_;
  tools::Rand rnd_;
  bool hasSentHeader_ = false;
  bool hasRecvHeader_ = false;
  std::string buf_;
};

net::ConnPtr httpObfs::StreamConn(net::ConnPtr c) const {
  return std::make_shared<httpConn>(std::move(c), shared_from_this());
}

}  // namespace

ObfsPtr newHTTPSimple(const Base& b) { return std::make_shared<httpObfs>(b, false); }
ObfsPtr newHTTPPost(const Base& b) { return std::make_shared<httpObfs>(b, true); }

}  // namespace korvel::ssr::obfs
