// Any request to the realm server's routes: the first byte picks the method, then the path and the
// "Authorization" value each end at a line feed, and the rest is the body. Every answer is a status the API
// names, and its JSON bodies parse; the server's state carries over from input to input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <set>

#include "korvel/common/base/runtime.h"
#include "korvel/listener/hysteria2_realm/realm.h"

using namespace korvel;
using namespace korvel::listener::hysteria2_realm;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

class recorder final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return h_; }
  void WriteHeader(int code) override {
    if (!status) status = code;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!status) status = 200;
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  net::Task<Error> Flush() override {
    if (!status) status = 200;
    co_return Error();
  }
  int status = 0;
  std::string body;
  http::Header h_;
};

API& api() {
  static std::shared_ptr<API> a = [] {
    listener::config::Hysteria2RealmServer c;
    c.Token = "tok";
    c.MaxRealms = 64;
    c.MaxRealmsPerIP = 4;
    c.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    // Waits end at once: a connect answers with the stored addresses.
    Clock clock{[] { return std::chrono::system_clock::now(); },
                [](ContextPtr, std::chrono::nanoseconds) -> net::Task<bool> { co_return true; }};
    return *API::New(c, clock);
  }();
  return *a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8000) return 0;
  static const char* methods[] = {"POST", "GET", "DELETE", "PUT"};
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nl = in.find('\n');
  std::string path = "/v1/" + std::string(in.substr(0, nl));
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  nl = in.find('\n');
  std::string auth(in.substr(0, nl));
  std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  http::ServerRequest r;
  r.Method = methods[data[0] & 3];
  r.Path = r.Target = path;
  r.Headers.Set("Authorization", auth);
  r.Body = http::StringReader(body);
  r.RemoteAddr = HostPort(IP::V4(127, 0, 0, data[0] >> 4), 1000);
  // The client has gone: an event stream ends at once.
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  r.Done = done;
  recorder w;
  bool ran = false;
  boost::asio::co_spawn(
      runtime::Strand(),
      [](recorder& w, http::ServerRequest& r, bool& ran) -> net::Task<void> {
        co_await api().Serve(w, r);
        ran = true;
      }(w, r, ran),
      boost::asio::use_future)
      .get();
  check(ran);
  static const std::set<int> statuses = {200, 204, 400, 401, 404, 405, 409, 429, 503};
  check(statuses.count(w.status) == 1);
  if (w.h_.Get("Content-Type") == "application/json") {
    boost::system::error_code ec;
    auto v = boost::json::parse(w.body, ec);
    check(!ec && v.is_object());
  }
  check(!bearerToken(auth).empty() || auth.rfind("Bearer ", 0) != 0 || auth.size() == 7);
  auto q = quoteName(path);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  return 0;
}
