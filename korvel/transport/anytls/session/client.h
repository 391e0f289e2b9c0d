// The client's pool of sessions: one stream at a time per session, the newest idle session reused first, and a
// periodic clean-up that closes sessions idle too long beyond a kept minimum.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/transport/anytls/session/session.h"
#include "korvel/transport/anytls/skiplist/skiplist.h"

namespace korvel::anytls::session {

struct ClientOptions {
  using Clock = std::chrono::steady_clock;
  using DialFn = std::function<net::Task<Result<net::ConnPtr>>(ContextPtr)>;
  DialFn DialOut;
  padding::HolderPtr Padding;
  // 5 s or less (0 included) becomes 30 s, for both.
  Clock::duration IdleSessionCheckInterval{};
  Clock::duration IdleSessionTimeout{};
  int64_t MinIdleSession = 0;
  // The idle clock; none: the steady clock.
  std::function<Clock::time_point()> Now;
  // Whether the clean-up task runs (tests drive the clean-up by hand).
  bool StartCleanup = true;
};

// The error of a dial whose new session the server ended unheard (why: what ended it); a refused password that
// another attempt would present again.
Error RefusedUnheard(const Error& why);

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Private {};
  Client(Private, ContextPtr ctx, ClientOptions o);
  ~Client();

  static std::shared_ptr<Client> NewClient(ContextPtr ctx, ClientOptions o);

  net::Task<Result<StreamPtr>> CreateStream(ContextPtr ctx);
  // Always succeeds; later CreateStream calls fail with the closed-pipe error.
  Error Close();

  void idleCleanup();
  void idleCleanupExpTime(Clock::time_point expire);

  Clock::duration IdleSessionTimeout() const { return idleSessionTimeout_; }
  Clock::duration IdleSessionCheckInterval() const { return checkInterval_; }
  size_t IdleCount();
  // The idle sessions' seq values, newest first.
  std::vector<uint64_t> IdleSeqs();
  size_t LiveCount();

 private:
  SessionPtr getIdleSession();
  net::Task<Result<SessionPtr>> createSession(ContextPtr ctx);
  void returnSession(const SessionPtr& s);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  ContextPtr die_;
  CancelFunc dieCancel_;
  ClientOptions::DialFn dialOut_;
  padding::HolderPtr padding_;
  std::function<Clock::time_point()> now_;
  std::atomic<uint64_t> sessionCounter_{0};
  std::mutex idleSessionLock_;
  skiplist::SkipList<SessionPtr> idleSession_;
  std::mutex sessionsLock_;
  std::map<uint64_t, SessionPtr> sessions_;
  Clock::duration idleSessionTimeout_;
  Clock::duration checkInterval_;
  int64_t minIdleSession_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace korvel::anytls::session
