/*
 * Formats and redacts log lines, publishes them as events and prints those that the level lets
 * through. An ordinary line takes one path: Logln builds it, publishes it, then hands it to print.
 * VFatalln goes straight to the output and ends the process. The level, the event source, the
 * subscriber count and the output live in one process-wide State. The library adapters join their
 * arguments with Sprint and enter through the same functions as other callers.
 */
#include "korvel/log/log.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "korvel/log/wanted.h"

namespace korvel::log {
namespace {

// Separate from LogLevel because output has a fatal level, which callers cannot select as a
// threshold, and has no use for Silent.
enum class OutLevel { Debug, Info, Warning, Error, Fatal };

// The output logger: one whole line per write, under its own lock, to standard output.
class Output {
 public:
  // Any value but "0" turns colour on, even an empty one; unset means plain lines. The variable is
  // read once, and whether stdout is a terminal plays no part.
  Output() {
    const char* force = std::getenv("CLICOLOR_FORCE");
    colored_ = force != nullptr && std::string_view(force) != "0";
  }

  void Write(OutLevel level, std::string_view msg) {
    // Built before the lock is taken, so the lock covers just the write and the flush.
    std::string line = colored_ ? coloredLine(level, msg) : plainLine(level, msg);
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  static std::string timeText() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(ts.tv_nsec));
    std::string out(buf, static_cast<size_t>(n));
    long off = t.tm_gmtoff;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that both divisions work on a positive number: -12600 seconds
    // gives '-', then 03 and 30, hence "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + buf;
  }

  static std::string_view word(OutLevel l) {
    switch (l) {
      case OutLevel::Debug: return "debug";
      case OutLevel::Info: return "info";
      case OutLevel::Warning: return "warning";
      case OutLevel::Error: return "error";
      case OutLevel::Fatal: return "fatal";
    }
    return "";
  }

  // True when the text can stand unquoted after "msg=". A blank, a colon, an equals sign, a quote
  // or a non-ASCII byte makes plainLine quote it.
  static bool bare(std::string_view s) {
    for (unsigned char c : s) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
      if (!ok) return false;
    }
    return true;
  }

  static std::string plainLine(OutLevel level, std::string_view msg) {
    std::string line = "time=\"" + timeText() + "\" level=";
    line += word(level);
    if (!msg.empty()) {
      line += " msg=";
      if (bare(msg))
        line += msg;
      else
        line += Quote(msg);
    }
    line += '\n';
    return line;
  }

  static std::string coloredLine(OutLevel level, std::string_view msg) {
    int color = 36;
    switch (level) {
      case OutLevel::Debug: color = 37; break;
      case OutLevel::Info: color = 36; break;
      case OutLevel::Warning: color = 33; break;
      case OutLevel::Error:
      case OutLevel::Fatal: color = 31; break;
    }
    // Four letters keep the column even: "warning" becomes "WARN" and "error" becomes "ERRO". The
    // subtraction below relies on the words being lowercase ASCII.
    std::string w(word(level).substr(0, 4));
    for (auto& c : w) c = static_cast<char>(c - 'a' + 'A');
    std::string text(msg);
    // Pads to 44 bytes, not display columns; longer text is kept whole.
    if (text.size() < 44) text.append(44 - text.size(), ' ');
    return "\x1b[" + std::to_string(color) + "m" + w + "\x1b[0m[" + timeText() + "] " + text + " \n";
  }

  bool colored_ = false;
  std::mutex mu_;
};

struct State {
  std::atomic<int32_t> level{static_cast<int32_t>(LogLevel::Info)};
  std::atomic<bool> fullDebug{false};
  observable::Observable<Event> source;
  // Subscriptions handed out and not yet removed, and their count for Wanted.
  std::mutex subsMu;
  std::set<const void*> subs;
  std::atomic<size_t> subscribers{0};
  Output out;
};

State& state() {
  static State* s = new State();  // lives for the process; lines may be written during exit
  return *s;
}

[[maybe_unused]] State& kStateAtStart = state();

void print(LogLevel level, const std::string& payload) {
  // With the threshold at Silent (4), an Error line (3) is below it, so nothing from Debug to
  // Error is printed.
  if (static_cast<int32_t>(level) < state().level.load(std::memory_order_relaxed)) return;
  OutLevel ol = OutLevel::Info;
  switch (level) {
    case LogLevel::Debug: ol = OutLevel::Debug; break;
    case LogLevel::Info: ol = OutLevel::Info; break;
    case LogLevel::Warning: ol = OutLevel::Warning; break;
    case LogLevel::Error: ol = OutLevel::Error; break;
    // A line logged at Silent itself passes the check above even at the highest threshold, so it
    // is dropped here.
    case LogLevel::Silent: return;
  }
  state().out.Write(ol, payload);
}

std::string newLog(std::string_view format, std::initializer_list<FmtArg> args) {
  // Redaction runs on the finished text, so hosts that arrive through arguments are masked too.
  return RedactHosts(VFormat(format, args));
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Event& e) {
  jv = boost::json::object{{"LogLevel", String(e.LogLevel)}, {"Payload", e.Payload}};
}

void Logln(LogLevel level, std::string_view format, std::initializer_list<FmtArg> args) {
  Event ev{level, newLog(format, args)};
  state().source.Publish(ev);
  print(level, ev.Payload);
}

void VFatalln(std::string_view format, std::initializer_list<FmtArg> args) {
  state().out.Write(OutLevel::Fatal, newLog(format, args));
  // _Exit neither flushes stdio buffers nor runs destructors and exit handlers, so all open output
  // streams are flushed here first.
  std::fflush(nullptr);
  std::_Exit(1);
}

Subscription Subscribe() {
  auto s = state().source.Subscribe();
  // A failed subscription returns an empty one and is not counted, so it cannot keep Wanted true.
  if (!s) return Subscription{};
  {
    std::lock_guard lk(state().subsMu);
    state().subs.insert(s->get());
    state().subscribers.store(state().subs.size());
  }
  return *s;
}

void UnSubscribe(const Subscription& sub) {
  state().source.UnSubscribe(sub);
  std::lock_guard lk(state().subsMu);
  state().subs.erase(sub.get());
  // Taken from the set's size rather than decremented, so removing the same subscription twice
  // cannot push the count below zero.
  state().subscribers.store(state().subs.size());
}

void SetLevel(LogLevel level) {
  // Once SetFullDebug has run, a request for another level, even Silent, stores Debug.
  if (state().fullDebug.load()) level = LogLevel::Debug;
  state().level.store(static_cast<int32_t>(level));
}

// Subscribers count because Logln publishes whatever the level: with the level at Warning, an Info
// line is unwanted until someone subscribes.
bool Wanted(LogLevel level) {
  return static_cast<int32_t>(level) >= state().level.load(std::memory_order_relaxed) ||
         state().subscribers.load(std::memory_order_relaxed) > 0;
}

LogLevel CurrentLevel() { return static_cast<LogLevel>(state().level.load(std::memory_order_relaxed)); }

void SetFullDebug() {
  state().fullDebug.store(true);
  state().level.store(static_cast<int32_t>(LogLevel::Debug));
}

std::string Sprint(std::initializer_list<FmtArg> args) {
  std::string out;
  const FmtArg* prev = nullptr;
  for (const auto& a : args) {
    // A blank goes in only between two non-text neighbours: 1, 2, "a", 3 gives "1 2a3".
    if (prev && prev->kind() != FmtArg::Kind::Str && a.kind() != FmtArg::Kind::Str) out += ' ';
    out += VFormat("%v", {a});
    prev = &a;
  }
  return out;
}

namespace {

// The adapters pass their joined text as an argument, so a "%" in it is never read as a directive.
class Adapter final : public LeveledLogger {
 public:
  explicit Adapter(bool infoToDebug) : infoToDebug_(infoToDebug) {}
  void Trace(Args a) const override { Debugln("%s", Sprint(a)); }
  void Debug(Args a) const override { Debugln("%s", Sprint(a)); }
  void Info(Args a) const override {
    if (infoToDebug_)
      Debugln("%s", Sprint(a));
    else
      Infoln("%s", Sprint(a));
  }
  void Warn(Args a) const override { Warnln("%s", Sprint(a)); }
  void Error(Args a) const override { Errorln("%s", Sprint(a)); }
  [[noreturn]] void Fatal(Args a) const override { Fatalln("%s", Sprint(a)); }
  // Panic ends the process just as Fatal does; no exception is thrown for a caller to catch.
  [[noreturn]] void Panic(Args a) const override { Fatalln("%s", Sprint(a)); }

 private:
  bool infoToDebug_;
};

const Adapter kLibraryLogger(false);
const Adapter kLibraryInfoToDebugLogger(true);

}  // namespace

const LeveledLogger& libraryLogger = kLibraryLogger;
const LeveledLogger& libraryInfoToDebugLogger = kLibraryInfoToDebugLogger;

}  // namespace korvel::log
