/*
 * Parses and rebuilds http and https URLs, stores header fields under one spelling and serves
 * request bodies from strings. URL text enters through Parse, which checks it and splits it into
 * parts; String joins the parts again, and ResolveReference uses both, so a redirect target passes
 * the same checks as a first URL. Readers report their end as the ErrEOF error, which ReadAll
 * turns into a normal result.
 */
#include "korvel/component/http/message.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvel::http {

// Makes lookups independent of case: "content-LENGTH" becomes "Content-Length". The methods of
// Header below pass names through here, directly or by way of Values.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Names with bytes outside the token set stay as written.
  for (char c : out) {
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
      return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Add keeps the earlier values of a name while Set replaces them; Get sees only the first.
void Header::Add(std::string_view name, std::string value) { m_[CanonicalHeaderKey(name)].push_back(std::move(value)); }
void Header::Set(std::string_view name, std::string value) { m_[CanonicalHeaderKey(name)] = {std::move(value)}; }
void Header::Del(std::string_view name) { m_.erase(CanonicalHeaderKey(name)); }
std::string Header::Get(std::string_view name) const {
  auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}
// The result points into the header and is not a copy, so it must not be used after the name is
// deleted. Null means the name is absent.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? nullptr : &it->second;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

URL fromView(boost::urls::url_view u) {
  URL out;
  out.Scheme = lower(std::string(u.scheme()));
  out.HasUser = u.has_userinfo();
  out.User = u.user();
  out.Password = u.password();
  // Host is stored without brackets, "[::1]" as "::1"; HostPort and HostHeader put them back when
  // they find a colon.
  out.Host = u.host_address();
  if (u.host_type() == boost::urls::host_type::ipv6 && out.Host.size() > 1 && out.Host.front() == '[')
    out.Host = out.Host.substr(1, out.Host.size() - 2);
  out.Port = std::string(u.port());
  out.Target = std::string(u.encoded_path());
  if (out.Target.empty()) out.Target = "/";
  if (u.has_query()) out.Target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace

Result<URL> URL::Parse(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return Fail("parse \"" + std::string(text) + "\": " + r.error().message());
  auto out = fromView(*r);
  if (out.Scheme != "http" && out.Scheme != "https") return Fail("unsupported protocol scheme \"" + out.Scheme + "\"");
  if (out.Host.empty()) return Fail("http: no Host in request URL");
  return out;
}

Result<URL> URL::ResolveReference(std::string_view ref) const {
  const std::string self = String();  // the view below points into it
  auto base = boost::urls::parse_uri(self);
  auto rel = boost::urls::parse_uri_reference(ref);
  if (!base || !rel) return Fail("failed to parse Location header \"" + std::string(ref) + "\"");
  boost::urls::url dest;
  if (auto r = boost::urls::resolve(*base, *rel, dest); !r)
    return Fail("failed to parse Location header \"" + std::string(ref) + "\": " + r.error().message());
  return URL::Parse(dest.buffer());
}

// The port is always present: "::1" under https without a port gives "[::1]:443". HostHeader
// instead leaves out a port the URL did not name.
std::string URL::HostPort() const {
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return h + ":" + (Port.empty() ? (Scheme == "https" ? "443" : "80") : Port);
}

std::string URL::HostHeader() const {
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? h : h + ":" + Port;
}

namespace {

// Percent-encodes what the user-information part of a URL cannot hold as is.
std::string escapeUserinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // '@' is 0x40 and becomes "%40". Iterating as unsigned char keeps both indexes within 0 to
      // 15 for bytes above 0x7f as well.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string URL::String() const {
  std::string out = Scheme + "://";
  if (HasUser) {
    out += escapeUserinfo(User);
    if (!Password.empty()) out += ":" + escapeUserinfo(Password);
    out += "@";
  }
  return out + HostHeader() + Target;
}

namespace {

class stringReader final : public Reader {
 public:
  explicit stringReader(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (off_ >= s_->size()) co_return Fail(ErrEOF());
    size_t n = std::min(buf.size(), s_->size() - off_);
    std::memcpy(buf.data(), s_->data() + off_, n);
    off_ += n;
    co_return n;
  }
  // The copy shares the string but starts at offset 0, however much of this one has been read; Len
  // likewise gives the full size, not the rest.
  std::shared_ptr<Reader> Replay() const override { return std::make_shared<stringReader>(s_); }
  int64_t Len() const override { return static_cast<int64_t>(s_->size()); }

 private:
  std::shared_ptr<const std::string> s_;
  size_t off_ = 0;
};

}  // namespace

ReaderPtr StringReader(std::string s) {
  return std::make_shared<stringReader>(std::make_shared<const std::string>(std::move(s)));
}

Task<Result<std::string>> Body::ReadAll(size_t limit) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto r = co_await Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    // out never exceeds limit, so the subtraction cannot wrap, while adding the sizes could with a
    // huge limit. With a limit of 10 and 8 bytes held, 2 more pass and 3 fail.
    if (*r > limit - out.size()) co_return Fail("http: body larger than " + std::to_string(limit) + " bytes");
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
}

}  // namespace korvel::http
