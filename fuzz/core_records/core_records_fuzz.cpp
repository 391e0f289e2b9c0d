// Any text as a request of the pipe, as the data of "initVexlo", "asyncTestDelay", "changeProxy" and
// "sideLoadExternalProvider" and as a subscription request: decoding either succeeds or fails, a decoded request's
// reply encodes to JSON that parses back with the same id, a delay test's reply names the proxy it was asked for,
// and a decoded selection or side-load object encodes back to the same record. Every frame the core would send,
// also one carrying the raw bytes as a text, is strict UTF-8 JSON.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/host/delay_params.h"
#include "core/host/proxy_params.h"
#include "core/host/records.h"
#include "core/host/subscription.h"
#include "korvel/common/base/utf8.h"

namespace {

// As the application reads it: parsed strictly (boost refuses bad UTF-8 by default), an object.
bool strictFrame(const std::string& frame) {
  if (!korvel::IsValidUTF8(frame)) return false;
  boost::system::error_code ec;
  auto v = boost::json::parse(frame, ec);
  return !ec && v.is_object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = decodeAction(text)) {
    ActionResult r{a->id, a->method, a->data, 0};
    const auto frame = encodeActionResult(r);
    if (!strictFrame(frame)) std::abort();
    if (boost::json::parse(frame).at("id") != boost::json::value(a->id)) std::abort();
  }
  // Bytes from a server or a client in an error text, an event, a nested JSON text.
  {
    const std::string raw(text);
    ActionResult r{raw, "message", boost::json::string(raw), -1};
    const auto frame = encodeActionResult(r);
    if (!strictFrame(frame)) std::abort();
    if (korvel::IsValidUTF8(raw) && boost::json::parse(frame).at("data") != boost::json::value(raw)) std::abort();
    ActionResult nested{"", "getConnections", boost::json::string(frame), 0};
    if (!strictFrame(encodeActionResult(nested))) std::abort();
  }
  (void)decodeInitParams(text);
  if (auto d = decodeTestDelayParams(text)) {
    if (d->chainProxy) {
      const auto refusal = chainRefusal(d->proxyName, *d->chainProxy);
      const auto type = chainType(d->chainProxy->type);
      // A chain that passes has a port of a socket and one of the two exit types.
      if (!refusal && (d->chainProxy->port < 1 || d->chainProxy->port > 65535 || (type != "http" && type != "socks5")))
        std::abort();
    }
    boost::system::error_code ec;
    const auto delay = encodeDelay({d->testURL, d->proxyName, -1});
    auto back = boost::json::parse(delay, ec);
    if (ec || !back.is_object() || back.at("name") != boost::json::value(d->proxyName)) std::abort();
    if (!strictFrame(encodeActionResult(ActionResult{"", "asyncTestDelay", boost::json::string(delay), 0})))
      std::abort();
  }
  // Header names come out canonical and once each.
  if (auto s = decodeSubscriptionRequest(text)) {
    std::set<std::string> seen;
    for (const auto& h : s->headers)
      if (korvel::http::CanonicalHeaderKey(h.first) != h.first || !seen.insert(h.first).second) std::abort();
  }
  if (auto c = decodeChangeProxyParams(text)) {
    auto back = decodeChangeProxyParams(
        boost::json::serialize(boost::json::object{{"group-name", c->groupName}, {"proxy-name", c->proxyName}}));
    if (!back || back->groupName != c->groupName || back->proxyName != c->proxyName) std::abort();
  }
  if (auto s = decodeSideLoadParams(text)) {
    auto back = decodeSideLoadParams(
        boost::json::serialize(boost::json::object{{"providerName", s->providerName}, {"data", s->data}}));
    if (!back || back->providerName != s->providerName || back->data != s->data) std::abort();
  }
  return 0;
}
