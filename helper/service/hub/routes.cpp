/*
 * Decides what each request gets and prepares the core's stderr for the log. route matches method
 * and path, checks the header text and, for a start, the content type and body, then the caller
 * and token, and only then calls a handler. The start body is decoded by feeding parser events to
 * StartHandler, which keeps its own error text for parseStartParams to return. On the log side,
 * LineSplitter cuts the byte stream into lines and LogRing keeps the newest ones under its mutex.
 */
#include <boost/json/basic_parser_impl.hpp>

#include "helper/service/hub/hub.h"
#include "korvel/common/base/utf8.h"

namespace helper::hub {
namespace {

// Builds StartParams straight from the parser's events, so duplicates and wrong shapes are seen as they come.
struct StartHandler {
  // basic_parser reads these four limits from its handler; the largest size_t means that no limit
  // is set here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Top { none, object, array };
  Top top = Top::none;
  // Number of containers open now: 0 is outside the top value, 1 is directly inside it, and
  // anything deeper belongs to a member being skipped.
  int depth = 0;
  int field = 0;  // what the next member value of the object is: 0 skipped, 1 path, 2 arg
  std::size_t index = 0;
  bool havePath = false, haveArg = false;
  StartParams out;
  std::string buf;
  std::string error;

  // Any error code stops the parser; the message kept in error is what parseStartParams reports in
  // place of the code's own text.
  bool fail(boost::system::error_code& ec, std::string message) {
    error = std::move(message);
    ec = boost::json::error::syntax;
    return false;
  }

  // Takes every value that is not a container. At depth 1 an object uses the field set by the last
  // key, while an array uses the position: in ["/a","b"] index becomes 1 for path and then 2 for
  // arg, and a third element fails with length 3.
  bool scalar(const char* kind, std::string_view text, bool isString, boost::system::error_code& ec) {
    if (depth == 0) return fail(ec, std::string("invalid type: ") + kind + ", expected struct StartParams");
    if (depth > 1) return true;
    int target = field;
    if (top == Top::array) {
      if (++index > 2) return fail(ec, "invalid length " + std::to_string(index) + ", expected 2 elements");
      target = static_cast<int>(index);
    }
    if (target == 0) return true;
    if (!isString) return fail(ec, std::string("invalid type: ") + kind + ", expected a string");
    (target == 1 ? out.path : out.arg) = std::string(text);
    return true;
  }

  // A container is accepted as the top value or inside a skipped member. As the value of path or
  // arg, or as an array element, it is refused because a string belongs there.
  bool open(Top kind, boost::system::error_code& ec) {
    if (depth == 0) {
      top = kind;
    } else if (depth == 1 && (top == Top::array || field != 0)) {
      return fail(ec, std::string("invalid type: ") + (kind == Top::object ? "map" : "sequence") +
                          ", expected a string");
    }
    ++depth;
    return true;
  }

  // Completeness is judged only when the top container closes, so members may come in either
  // order; an array must have counted exactly two elements.
  bool close(boost::system::error_code& ec) {
    if (--depth != 0) return true;
    if (top == Top::object) {
      if (!havePath) return fail(ec, "missing field `path`");
      if (!haveArg) return fail(ec, "missing field `arg`");
    } else if (index != 2) {
      return fail(ec, "invalid length " + std::to_string(index) + ", expected 2 elements");
    }
    return true;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) { return open(Top::object, ec); }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return close(ec); }
  bool on_array_begin(boost::system::error_code& ec) { return open(Top::array, ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return close(ec); }
  // The parser may deliver a key or string in pieces. They gather in buf, which on_key and
  // on_string complete and empty, so keys and values can share it.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1) buf.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth != 1) return true;
    buf.append(s.data(), s.size());
    // A key that is neither of the two sets field to 0, which makes scalar and open skip its
    // value.
    field = buf == "path" ? 1 : buf == "arg" ? 2 : 0;
    buf.clear();
    if (field == 1) {
      if (havePath) return fail(ec, "duplicate field `path`");
      havePath = true;
    } else if (field == 2) {
      if (haveArg) return fail(ec, "duplicate field `arg`");
      haveArg = true;
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1) buf.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    // Outside depth 1 no text was gathered: a bare top-level string is an error, and a nested one
    // is ignored.
    if (depth != 1) return scalar("string", {}, true, ec);
    buf.append(s.data(), s.size());
    const std::string text = std::move(buf);
    buf.clear();
    return scalar("string", text, true, ec);
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code& ec) {
    return scalar("integer", {}, false, ec);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
    return scalar("integer", {}, false, ec);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
    return scalar("floating point", {}, false, ec);
  }
  bool on_bool(bool, boost::system::error_code& ec) { return scalar("boolean", {}, false, ec); }
  bool on_null(boost::system::error_code& ec) { return scalar("null", {}, false, ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Allows tab and the printable ASCII range 32 to 126; an empty value passes.
bool validHeaderText(std::string_view v) {
  for (const unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// application/json, parameters allowed.
bool isJsonMediaType(std::string_view value) {
  if (!validHeaderText(value)) return false;
  // For "Application/JSON; charset=utf-8" the cut at the semicolon leaves "Application/JSON",
  // which matches once lowered. Without a semicolon find gives npos and the whole value is kept.
  const std::string_view type = trim(value.substr(0, value.find(';')));
  return lower(type) == "application/json";
}

Reply text(unsigned status, std::string body) { return Reply{status, "text/plain; charset=utf-8", std::move(body)}; }

}  // namespace

std::expected<StartParams, std::string> parseStartParams(std::string_view body) {
  boost::json::basic_parser<StartHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  // The false says that no more input follows, so a body that ends in the middle of a value is an
  // error instead of a pause.
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) {
    if (!parser.handler().error.empty()) return std::unexpected(parser.handler().error);
    return std::unexpected(ec.message());
  }
  // The parser can stop after the first complete value, so what is left may only be JSON white
  // space.
  for (std::size_t i = used; i < body.size(); ++i) {
    if (!isJsonSpace(body[i])) return std::unexpected(std::string("trailing characters"));
  }
  return std::move(parser.handler().out);
}

bool tokenMatches(std::string_view given, std::string_view token) {
  // Every byte of the expected token is looked at whatever the input, and the length joins the result at the end.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  // Missing bytes of a short input count as zero. Since |= never clears a bit, a length mismatch
  // stays a mismatch whatever the bytes are.
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

// A request whose method and path fit no entry ends as 405, so an unknown path gets that status as
// well.
Reply route(const Request& request, std::string_view token, const Handlers& handlers) {
  enum Route { kPing, kStart, kStop, kLogs };
  struct Def {
    Route id;
    const char* method;
    std::string_view name;
  };
  static constexpr Def kRoutes[] = {{kPing, "GET", "ping"}, {kStart, "POST", "start"}, {kStop, "POST", "stop"},
                                    {kLogs, "GET", "logs"}};
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  std::optional<Reply> rejection;
  for (const Def& def : kRoutes) {
    if (request.method != def.method) continue;  // a 405, which any other rejection beats
    if (path.empty() || path.front() != '/') continue;
    const std::string_view rest = path.substr(1);
    const std::string_view segment = rest.substr(0, rest.find('/'));
    const std::string_view remains = rest.substr(segment.size());
    // One trailing slash is accepted: "/logs/?n=1" gives segment "logs" and remains "/", while
    // "/logs/x" leaves "/x" and does not match.
    if (segment != def.name || !(remains.empty() || remains == "/")) continue;
    if (request.token && !validHeaderText(*request.token)) {
      rejection = text(400, "Invalid request header \"x-dravo-token\"");
      continue;
    }
    std::optional<StartParams> params;
    if (def.id == kStart) {
      if (request.contentType && !isJsonMediaType(*request.contentType)) {
        rejection = text(415, "The request's content-type is not supported");
        continue;
      }
      auto parsed = parseStartParams(request.body);
      if (!parsed) {
        rejection = text(400, "Request body deserialize error: " + parsed.error());
        continue;
      }
      params = std::move(*parsed);
    }
    // Another local user gets no further than a stranger, even with the token in hand.
    if (!request.caller || !request.token || !tokenMatches(*request.token, token)) return text(401, "Unauthorized");
    switch (def.id) {
      case kPing:
        return text(200, {});
      case kStart:
        // Both optionals are set here: params was filled in the kStart branch above, and a request
        // without a caller has already got its 401.
        return text(200, handlers.start(*params, *request.caller));
      case kStop:
        handlers.stop();
        return text(200, {});
      case kLogs:
        return Reply{200, "text/plain", handlers.logs()};
    }
  }
  if (rejection) return *rejection;
  return text(405, "HTTP method not allowed");
}

void LogRing::push(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line).push_back('\n');
  std::lock_guard lock(mutex_);
  // At 100 entries the oldest is dropped before the new one is added, so the size never passes
  // kCapacity.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::string LogRing::joined() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Entries already end in a line feed, so "a" and "b" come out as "a\n\nb\n", with an empty
    // line between them.
    if (i != 0) out.push_back('\n');
    out += entries_[i];
  }
  return out;
}

// UTF-8 is checked on the whole line, so a character split between two reads does not count as
// invalid.
void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!korvel::IsValidUTF8(line)) {
    stopped_ = true;
    return;
  }
  line_(line);
}

// Lines may span calls: "ab" then "c\nd" stores "ab", emits "abc" and keeps "d" for later. A line
// that lies whole in one chunk is emitted without being copied into partial_.
void LineSplitter::feed(std::string_view bytes) {
  // stopped_ is tested on each round because emit can set it, and the rest of the same chunk must
  // then be dropped.
  while (!stopped_ && !bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      emit(bytes.substr(0, lf));
    } else {
      partial_.append(bytes.substr(0, lf));
      emit(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
}

void LineSplitter::finish() {
  // When the stream ended with a line feed partial_ is empty, so no extra blank line is emitted.
  if (!stopped_ && !partial_.empty()) emit(partial_);
  partial_.clear();
}

}  // namespace helper::hub
