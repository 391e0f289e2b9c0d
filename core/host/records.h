// The records of the application's pipe: requests (Action), replies and events (ActionResult, Message) and the
// data record of "initVexlo"; how incoming JSON is matched to them.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace tarvolen::core {

namespace json = boost::json;
using korvel::Error;
using korvel::Result;

using Method = std::string;
using MessageType = std::string;

struct Action {
  std::string id;
  Method method;
  json::value data;
};

struct ActionResult {
  std::string id;
  Method method;
  json::value data;
  std::int64_t code = 0;
};

struct Message {
  MessageType type;
  json::value data;
};

struct InitParams {
  std::string homeDir;  // "home-dir"
  std::int64_t version = 0;
};

// The field of `object` for `key`: the key with the same letters, else one that differs only in letter case;
// none when absent or null.
const json::value* findField(const json::object& object, std::string_view key);

// The text as a JSON object; "json: cannot unmarshal <kind> into <what>" for another JSON value.
Result<json::object> parseObject(std::string_view text, std::string_view what);

// Decoding rules of every incoming record: unknown keys ignored, missing or null keys left at their default, a
// value of the wrong JSON type fails.
Result<Action> decodeAction(std::string_view payload);
Result<InitParams> decodeInitParams(std::string_view text);
// Typed readers of one field (absent or null leaves *out unchanged).
Error readText(const json::object& o, std::string_view key, std::string* out);
Error readBool(const json::object& o, std::string_view key, bool* out);
Error readInt(const json::object& o, std::string_view key, std::int64_t* out);
// "json: cannot unmarshal <kind> into <what>" for a value of the wrong type.
Error typeError(const json::value& v, std::string_view what);
// "string", "number", "bool", "array", "object" or "null".
std::string_view jsonKind(const json::value& v);

// {"id", "method", "data", "code"} in that order; always valid UTF-8 (bad bytes become U+FFFD).
std::string encodeActionResult(const ActionResult& r);
// {"type", "data"}.
json::value messageToJson(const Message& m);

// "" for none, else the error's text with hosts masked.
std::string redactCoreError(const Error& e);
// A text is masked; anything else is returned unchanged.
json::value redactCoreErrorData(json::value data);

}  // namespace tarvolen::core
