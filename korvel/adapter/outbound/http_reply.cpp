#include "korvel/adapter/outbound/http_reply.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "korvel/common/base/format.h"

namespace korvel::outbound {

Result<std::optional<connectReply>> parseConnectReply(std::span<const std::byte> data) {
  namespace http = boost::beast::http;
  http::response_parser<http::empty_body> p;
  // An answer to CONNECT has no body to wait for, whatever its headers say.
  p.skip(true);
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == http::error::need_more) return std::nullopt;
  if (ec) return Fail(Errorf("malformed HTTP response: %s", ec.message()));
  if (!p.is_header_done()) return std::nullopt;
  const auto& h = p.get();
  connectReply r;
  r.headLen = used;
  r.status = h.result_int();
  // The status line as sent: the parser would put a standard reason in place of an empty one.
  std::string_view head(reinterpret_cast<const char*>(data.data()), used);
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line.remove_prefix(std::min(line.find(' '), line.size()));
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  r.statusText = std::string(line);
  return r;
}

Error connectReplyError(const connectReply& r) {
  switch (r.status) {
    case 200: return {};
    case 407: return Error("HTTP need auth");
    case 405: return Error("CONNECT method not allowed by proxy");
    default: break;
  }
  if (r.status < 500) return Errorf("can not connect remote err code: %d", r.status);
  return Error(r.statusText);
}

}  // namespace korvel::outbound
