// The request record of the fetch, apart from the fetch's coroutines (the fuzz build compiles it alone).
#include <boost/json/parse.hpp>

#include "core/host/subscription.h"

namespace tarvolen::core {

namespace http = korvel::http;
using korvel::Fail;

// Any failure gives the same fixed text, without saying which field was wrong. Absent time limits
// stay 0, which the fetch then refuses as below its minimum of 1 ms.
Result<SubscriptionRequest> decodeSubscriptionRequest(std::string_view text) {
  const auto bad = [] { return Fail(Error(std::string(kInvalidSubscriptionRequest))); };
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return bad();
  const json::object& o = v.get_object();
  SubscriptionRequest r;
  if (readText(o, "url", &r.url) || readBool(o, "followRedirects", &r.followRedirects) ||
      readInt(o, "connectTimeoutMs", &r.connectTimeoutMs) || readInt(o, "receiveTimeoutMs", &r.receiveTimeoutMs))
    return bad();
  if (const json::value* h = findField(o, "headers")) {
    if (!h->is_object()) return bad();
    for (const auto& kv : h->get_object()) {
      // A null value is accepted and becomes an empty header value; numbers and other types fail
      // the request.
      if (!kv.value().is_string() && !kv.value().is_null()) return bad();
      const std::string name = http::CanonicalHeaderKey(kv.key());
      const std::string value = kv.value().is_string() ? std::string(kv.value().get_string()) : std::string();
      // Names are compared in canonical form, so "accept" followed by "Accept" leaves one entry
      // with the second value, placed at the end of the list.
      std::erase_if(r.headers, [&](const auto& p) { return p.first == name; });
      r.headers.emplace_back(name, value);
    }
  }
  return r;
}

}  // namespace tarvolen::core
