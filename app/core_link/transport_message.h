// The core's messages as data: strict UTF-8, JSON, and the reply or event a message holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "app/models/core_link.h"

namespace tarvolen::corelink {

namespace json = boost::json;

// The decoded reply of getConfig and fetchSubscription.
struct ActionOutcome {
  std::optional<json::value> data;  // on success
  models::ResultType code = models::ResultType::success;
  std::string error;  // "" on success, else the reply's data as text
};

// What a request gets back: the reply's data (an outcome for getConfig and fetchSubscription), or none, the
// empty reply.
using ReplyValue = std::variant<json::value, ActionOutcome>;
using Reply = std::optional<ReplyValue>;

// The length of `bytes` in UTF-16 code units when it is strict UTF-8, else none; `error` then names the offset.
std::optional<std::size_t> utf8Length(std::string_view bytes, std::string* error = nullptr);

// The JSON value of `text`; throws std::runtime_error with the parser's reason.
json::value parseJsonText(std::string_view text);

// A data value written as text: a JSON text is itself, anything else its JSON form.
std::string dataText(const json::value& data);

// One message of the core, decoded: a reply to the request `id` with its value, a pushed event, or a message
// that is neither (no "id").
struct DecodedReply {
  std::string id;
  models::ActionMethod method;
  ReplyValue value;
};
using DecodedMessage = std::variant<std::monostate, DecodedReply, models::CoreEvent>;
// Throws std::runtime_error naming what failed (not an object, unknown method or code, bad event). The data is
// moved out of `message`, never copied: a reply may be megabytes long.
DecodedMessage decodeTransportMessage(json::value message);

}  // namespace tarvolen::corelink
