// The system resolver: the operating system's blocking lookup, run on threads of its own so that no io thread
// waits on it, and awaited through a waiter that the answer, the caller's context or a cancellation completes,
// whichever comes first.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/waiter.h"
#include "korvel/component/resolver/resolver.h"

namespace korvel::resolver {
namespace {

namespace asio = boost::asio;

// Never destroyed: a call that hangs must not hold up the process's exit.
asio::thread_pool& lookupThreads() {
  static auto* pool = new asio::thread_pool(std::max(4u, runtime::NumCPU()));
  return *pool;
}

IP fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IP::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      zone = if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
    }
    return IP::V6(b, std::move(zone));
  }
  return {};
}

using lookupWaiter = detail::Waiter<Result<std::vector<IP>>>;

// The context registration of one lookup, set by the initiation and stopped by the resumed caller, which may
// run at once on another thread.
struct registration {
  std::mutex mu;
  Context::Registration reg;
  bool stopped = false;
  void Set(Context::Registration r) {
    std::lock_guard lk(mu);
    if (stopped) {
      r.Stop();
      return;
    }
    reg = std::move(r);
  }
  void Stop() {
    std::lock_guard lk(mu);
    stopped = true;
    reg.Stop();
  }
};

// The lookup in the calling coroutine's terms: runs fn off the io threads and completes on the caller's executor.
Task<Result<std::vector<IP>>> lookupOffThread(SystemLookupFunc fn, ContextPtr ctx, std::string host, int family) {
  if (ctx->Done()) co_return Fail(ctx->Err());
  auto reg = std::make_shared<registration>();
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  auto init = [reg0 = reg, ctx0 = ctx, fn0 = std::move(fn), host0 = std::move(host), family](auto handler) {
    // Once the waiter can complete, the awaiting frame (and this lambda with it) may be gone: use locals.
    auto reg = reg0;
    auto ctx = ctx0;
    auto fn = fn0;
    auto host = host0;
    auto w = lookupWaiter::Make(std::move(handler),
                                [](const lookupWaiter::Ptr& w) { w->Complete(Fail(ErrCanceled())); });
    // The root context never ends: registering with it would only pile up callbacks.
    if (ctx != Context::Background()) {
      std::weak_ptr<lookupWaiter> weak = w;
      reg->Set(ctx->AfterFunc([weak] {
        if (auto w = weak.lock()) w->Complete(Fail(ErrCanceled()));  // the caller reads the context's error
      }));
    }
    asio::post(lookupThreads(), [w, fn = std::move(fn), host = std::move(host), family] {
      if (!w->Pending()) return;  // given up before it started: skip the call
      w->Complete(fn(host, family));
    });
  };
  auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<std::vector<IP>>)>(
      std::move(init), asio::use_awaitable);
  reg->Stop();
  if (!r && ctx->Done()) co_return Fail(ctx->Err());
  co_return r;
}

class systemResolver final : public Resolver {
 public:
  explicit systemResolver(SystemLookupFunc fn) : fn_(std::move(fn)) {}

  // Resolver
  void ClearCache() override {}
  Task<Result<std::vector<uint8_t>>> ExchangeContext(ContextPtr, std::vector<uint8_t>) override {
    co_return Fail("system resolver: raw exchange not supported");
  }
  bool Invalid() const override { return true; }
  Task<Result<std::vector<IP>>> LookupIP(ContextPtr ctx, std::string host) override {
    return lookupOffThread(fn_, std::move(ctx), std::move(host), 0);
  }
  Task<Result<std::vector<IP>>> LookupIPv4(ContextPtr ctx, std::string host) override {
    return lookupOffThread(fn_, std::move(ctx), std::move(host), 4);
  }
  Task<Result<std::vector<IP>>> LookupIPv6(ContextPtr ctx, std::string host) override {
    return lookupOffThread(fn_, std::move(ctx), std::move(host), 6);
  }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr, std::string) override {
    co_return Fail("system resolver: no ECH lookup");
  }

 private:
  SystemLookupFunc fn_;
};

}  // namespace

Result<std::vector<IP>> SystemLookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Fail(Errorf("lookup %s: %s", host, why));
  }
  std::vector<IP> out;
  std::set<IP> seen;
  for (auto* p = res; p; p = p->ai_next) {
    IP ip = fromSockaddr(p->ai_addr);
    if (!ip.IsValid()) continue;
    if (family == 4 && !ip.Unmap().Is4()) continue;
    if (seen.insert(ip).second) out.push_back(ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail(Errorf("lookup %s: no such host", host));
  return out;
}

ResolverPtr NewSystemResolver(SystemLookupFunc lookup) {
  return std::make_shared<systemResolver>(lookup ? std::move(lookup) : SystemLookupFunc(SystemLookup));
}

}  // namespace korvel::resolver
