// The kernel's one log. Every line is formatted, passed through host redaction, published to the log's
// subscribers (whatever the current level) and, when its level is enabled, written to standard output.
#pragma once

#include <boost/json/fwd.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

#include "korvel/common/base/format.h"
#include "korvel/common/observable/observable.h"
#include "korvel/log/level.h"

namespace korvel::log {

// One log line as subscribers see it.
struct Event {
  log::LogLevel LogLevel = log::LogLevel::Info;
  std::string Payload;

  std::string Type() const { return String(LogLevel); }
};
// {"LogLevel": "<level text>", "Payload": "..."}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Event& e);

using Subscription = observable::Subscription<Event>;

// Masks URLs, IP addresses and domain names in text.
std::string RedactHosts(std::string_view text);

// Writes a line at the level: publishes it and prints it when the level is enabled.
void Logln(LogLevel level, std::string_view format, std::initializer_list<FmtArg> args);
// Prints the line at the fatal level whatever the current level, publishes nothing, ends the process with 1.
[[noreturn]] void VFatalln(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
void Debugln(std::string_view format, const A&... args) {
  Logln(LogLevel::Debug, format, {FmtArg(args)...});
}
template <class... A>
void Infoln(std::string_view format, const A&... args) {
  Logln(LogLevel::Info, format, {FmtArg(args)...});
}
template <class... A>
void Warnln(std::string_view format, const A&... args) {
  Logln(LogLevel::Warning, format, {FmtArg(args)...});
}
template <class... A>
void Errorln(std::string_view format, const A&... args) {
  Logln(LogLevel::Error, format, {FmtArg(args)...});
}
template <class... A>
[[noreturn]] void Fatalln(std::string_view format, const A&... args) {
  VFatalln(format, {FmtArg(args)...});
}

// A new subscription to the log events; the event source never closes.
Subscription Subscribe();
// Removes the subscription and ends its queue.
void UnSubscribe(const Subscription& sub);

void SetLevel(LogLevel level);
LogLevel CurrentLevel();
// Pins the current level to debug for the rest of the process.
void SetFullDebug();

// The leveled logger interface through which the networking layer writes into this log. Arguments are
// joined in their default text form (a blank between two neighbours when neither is a text); no directives
// are read in them. The context argument is ignored.
class LeveledLogger {
 public:
  using Args = std::initializer_list<FmtArg>;
  virtual ~LeveledLogger() = default;
  virtual void Trace(Args a) const = 0;
  virtual void Debug(Args a) const = 0;
  virtual void Info(Args a) const = 0;
  virtual void Warn(Args a) const = 0;
  virtual void Error(Args a) const = 0;
  [[noreturn]] virtual void Fatal(Args a) const = 0;
  [[noreturn]] virtual void Panic(Args a) const = 0;
  template <class Ctx>
  void TraceContext(const Ctx&, Args a) const { Trace(a); }
  template <class Ctx>
  void DebugContext(const Ctx&, Args a) const { Debug(a); }
  template <class Ctx>
  void InfoContext(const Ctx&, Args a) const { Info(a); }
  template <class Ctx>
  void WarnContext(const Ctx&, Args a) const { Warn(a); }
  template <class Ctx>
  void ErrorContext(const Ctx&, Args a) const { Error(a); }
  template <class Ctx>
  [[noreturn]] void FatalContext(const Ctx&, Args a) const { Fatal(a); }
  template <class Ctx>
  [[noreturn]] void PanicContext(const Ctx&, Args a) const { Panic(a); }
};

// Info lines at info.
extern const LeveledLogger& libraryLogger;
// Info lines at debug (the multiplexing service's chatter).
extern const LeveledLogger& libraryInfoToDebugLogger;

// The text that the adapters log for their arguments.
std::string Sprint(std::initializer_list<FmtArg> args);

}  // namespace korvel::log
