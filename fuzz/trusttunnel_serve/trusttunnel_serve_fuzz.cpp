// Any request head and body for the service: the answer is 407 unless the credentials name a user with that
// password, then 405 unless the method is CONNECT, then by authority: "_check" 200, "_icmp" 501, "_udp2" 200
// and the handler only once a first frame was read, any other authority 200 with the handler, or 400 when it
// is no host and port. The handler never runs for a refused request.
//
// Input: method, authority, header and body separated by newlines.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/trusttunnel/service.h"

using namespace korvel;
using namespace korvel::trusttunnel;
using fuzzsupport::check;
using fuzzsupport::run;

namespace {

class writer final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return h_; }
  void WriteHeader(int code) override {
    if (!status) status = code;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!status) status = 200;
    co_return b.size();
  }
  net::Task<Error> Flush() override {
    if (!status) status = 200;
    co_return Error();
  }
  int status = 0;

 private:
  http::Header h_;
};

class stringBody final : public http::Reader {
 public:
  explicit stringBody(std::string s) : s_(std::move(s)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= s_.size()) co_return Fail(ErrEOF());
    size_t n = std::min(b.size(), s_.size() - off_);
    std::memcpy(b.data(), s_.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

std::string cut(std::string& in) {
  auto nl = in.find('\n');
  std::string head = in.substr(0, nl);
  in = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  http::ServerRequest r;
  r.Method = cut(in);
  r.Host = cut(in);
  const std::string auth = cut(in);
  r.Headers.Set("Proxy-Authorization", auth);
  r.Body = std::make_shared<stringBody>(in);
  r.RemoteAddr = HostPort(IP::V4(127, 0, 0, 1), 40000);
  r.LocalAddr = HostPort(IP::V4(127, 0, 0, 1), 443);

  int tcp = 0, udp = 0;
  ServiceOptions so;
  so.Users = {{"alice", "s3cret"}};
  so.Handler.NewConnection = [&tcp](ContextPtr, net::ConnPtr c, TunnelMetadata m) -> net::Task<Error> {
    ++tcp;
    check(m.User == "alice" && m.Destination.IsValid());
    std::vector<std::byte> b(512);
    while (co_await c->Read(b)) {
    }
    co_return Error();
  };
  so.Handler.NewPacketConnection = [&udp](ContextPtr, net::PacketConnPtr pc, TunnelMetadata m) -> net::Task<Error> {
    ++udp;
    check(m.Destination.IsIP());
    std::vector<std::byte> b(16384);
    while (co_await pc->ReadFrom(b)) {
    }
    co_return Error();
  };
  auto s = Service::New(std::move(so));
  writer w;
  run([](ServicePtr s, writer& w, http::ServerRequest& r) -> net::Task<void> { co_await s->ServeHTTP(w, r); }(s, w, r));

  auto creds = parseBasicAuth(auth);
  const bool ok = creds && creds->User == "alice" && creds->Password == "s3cret";
  if (!ok) {
    check(w.status == 407 && tcp + udp == 0);
    return 0;
  }
  if (r.Method != "CONNECT") {
    check(w.status == 405 && tcp + udp == 0);
    return 0;
  }
  if (r.Host == "_check") check(w.status == 200 && tcp + udp == 0);
  else if (r.Host == "_icmp") check(w.status == 501 && tcp + udp == 0);
  else if (r.Host == "_udp2") check(w.status == 200 && tcp == 0 && udp <= 1);
  else if (HostPort::Parse(r.Host)) check(w.status == 200 && tcp == 1 && udp == 0);
  else check(w.status == 400 && tcp + udp == 0);
  return 0;
}
