/*
 * Checks and measures UTF-8 text, parses JSON, and sorts a parsed message by its id: none gives an
 * empty result, an empty one an event, any other a reply. Payloads are lifted out before the model
 * converters run, then put back into the converted result. Malformed input throws, except in the
 * UTF-8 check, which returns none.
 */
#include "app/core_link/transport_message.h"

#include <memory>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tarvolen::corelink {

std::optional<std::size_t> utf8Length(std::string_view s, std::string* error) {
  std::size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      ++units;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      if (error) *error = "invalid UTF-8 start byte at offset " + std::to_string(i);
      return std::nullopt;
    }
    // Tested before the continuation bytes are read, which keeps the loop below inside the text.
    if (i + len > n) {
      if (error) *error = "truncated UTF-8 sequence at offset " + std::to_string(i);
      return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) {
        if (error) *error = "invalid UTF-8 continuation byte at offset " + std::to_string(i + k);
        return std::nullopt;
      }
      // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Two-byte forms need no test here, since the start bytes c0 and c1, which could only be
    // overlong, were already refused.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      if (error) *error = "invalid UTF-8 code point at offset " + std::to_string(i);
      return std::nullopt;
    }
    // Code points from 0x10000 up take a surrogate pair in UTF-16, so the four bytes f0 9f 98 80
    // (0x1f600) count as 2.
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

json::value parseJsonText(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) throw std::runtime_error("invalid JSON: " + ec.message());
  return v;
}

std::string dataText(const json::value& data) {
  if (data.is_string()) return std::string(data.get_string());
  return json::serialize(data);
}

DecodedMessage decodeTransportMessage(json::value message) {
  using models::ActionMethod;
  if (!message.is_object()) throw std::runtime_error("not a JSON object");
  json::object& fields = message.get_object();
  json::value data;
  if (auto* d = fields.if_contains("data")) {
    // The converter below sees null in place of the payload, so a large one is not walked or
    // duplicated there.
    data = std::move(*d);
    *d = nullptr;
  }
  auto result = models::actionResultFromJson(message);
  if (!result) throw std::runtime_error(result.error().text());
  result->data = std::move(data);
  if (!result->id) return std::monostate{};
  if (result->id->empty()) {
    // An event is wrapped twice: the message's data is the event object, which has a "data" field
    // of its own, lifted out the same way.
    if (!result->data.is_object()) throw std::runtime_error("event data is not a JSON object");
    json::object& eventFields = result->data.get_object();
    json::value eventData;
    if (auto* d = eventFields.if_contains("data")) {
      eventData = std::move(*d);
      *d = nullptr;
    }
    auto event = models::coreEventFromJson(result->data);
    if (!event) throw std::runtime_error(event.error().text());
    event->data = std::move(eventData);
    return *std::move(event);
  }
  DecodedReply reply{*result->id, result->method, json::value()};
  // For these two methods a failure code is not thrown but handed to the caller inside the
  // outcome, with the data turned into error text.
  if (result->method == ActionMethod::getConfig || result->method == ActionMethod::fetchSubscription) {
    ActionOutcome outcome;
    outcome.code = result->code;
    if (result->code == models::ResultType::success) outcome.data = result->data;
    else outcome.error = dataText(result->data);
    reply.value = std::move(outcome);
  } else {
    reply.value = std::move(result->data);
  }
  return reply;
}

}  // namespace tarvolen::corelink
