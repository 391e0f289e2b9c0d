// The helper's loopback interface: routing, the /start body, the core it keeps and the log of the core's stderr.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace helper::hub {

inline constexpr std::uint16_t kPort = 47891;
inline constexpr char kCoreFileName[] = "tarvolenCore";
inline constexpr std::size_t kBodyLimit = 64 * 1024;
inline constexpr int kRequestSeconds = 10;

struct StartParams {
  std::string path;
  std::string arg;
};

// An object with string members `path` and `arg` (others skipped), or an array of exactly those two strings.
// The error is the decoder's description of the fault.
std::expected<StartParams, std::string> parseStartParams(std::string_view body);

// True when `given` equals `token`; the time taken does not depend on where they differ.
bool tokenMatches(std::string_view given, std::string_view token);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::optional<std::string> token;
  std::optional<std::string> contentType;
  std::string body;
  // The user of the connection's far end, when it is one the service is installed for; else nobody is let in.
  std::optional<uid_t> caller;
};

struct Reply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// What the routes do once a request is let in.
struct Handlers {
  std::function<std::string(const StartParams&, uid_t caller)> start;
  std::function<void()> stop;
  std::function<std::string()> logs;
};

Reply route(const Request& request, std::string_view token, const Handlers& handlers);

// The last 100 lines, each ending in a line feed.
class LogRing {
 public:
  static constexpr std::size_t kCapacity = 100;
  void push(std::string_view text);
  std::string joined() const;  // entries joined by one line feed

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> entries_;
};

// Splits a byte stream at line feeds (one CR before it dropped). After a line that is not UTF-8 nothing more is
// handed on, but input is still taken, so the writer never meets a closed pipe.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> line) : line_(std::move(line)) {}
  void feed(std::string_view bytes);
  void finish();  // end of stream: a last line without a line feed counts
  bool stopped() const { return stopped_; }

 private:
  void emit(std::string_view line);
  std::function<void(std::string_view)> line_;
  std::string partial_;
  bool stopped_ = false;
};

// At most one core, started from the file beside the helper only.
class CoreSlot {
 public:
  // `helperPath` empty: this process's own executable.
  explicit CoreSlot(LogRing& log, std::string helperPath = {}) : log_(log), helperPath_(std::move(helperPath)) {}

  // Empty when started, else the reason. The core learns `caller` (kPeerUidVariable) and serves only that user.
  std::string startCoreProcess(const std::string& path, const std::string& arg, uid_t caller);
  // Whether a core was held; it is killed and waited for.
  bool stopCoreProcess();

 private:
  LogRing& log_;
  std::string helperPath_;
  std::mutex starts_;  // whole starts, so two overlapping ones cannot leave a core untracked
  std::mutex slot_;
  std::optional<pid_t> core_;
};

// Opens `path` (canonical) for running: a regular file owned by root or us, not group- or world-writable, in
// folders up to / that pass the same test (root-owned sticky ones pass as well). The descriptor, or why not.
std::expected<int, std::string> openTrustedProgram(const std::string& path);

// The environment variable that tells a started core whose pipe it may serve.
inline constexpr char kPeerUidVariable[] = "TARVOLEN_CORE_PEER_UID";

// The user owning the other end of a loopback TCP connection (the kernel's socket diagnostics); none when the
// peer is not on loopback or cannot be found.
std::optional<uid_t> loopbackPeerUid(int fd);

// Serves the interface on 127.0.0.1:`port` until the process ends, to the users in `users` only. Returns only
// when binding fails, with the message "error binding to 127.0.0.1:<port>: <why>".
std::string serve(std::uint16_t port, std::string token, std::vector<uid_t> users, const Handlers& handlers,
                  unsigned threads);

}  // namespace helper::hub
