// The loader that owns a provider's content: it loads it at start (local copy, bundle copy or download), keeps it
// fresh by a periodic pull with back-off or by watching the local file, and takes content pushed from outside.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/component/resource/clock.h"
#include "korvel/constant/iface/provider.h"

namespace korvel::resource {

template <class T>
using Task = boost::asio::awaitable<T>;

// The copy of a content kept in a bundle file; closed when destroyed.
class BundleEntry {
 public:
  virtual ~BundleEntry() = default;
  virtual Result<std::vector<uint8_t>> ReadAll() = 0;
  // None when the bundle cannot tell.
  virtual std::optional<TimePoint> ModTime() const = 0;
};
using BundleFile = std::function<Result<std::unique_ptr<BundleEntry>>()>;

template <class V>
struct Loaded {
  V Value{};
  bool Same = false;  // nothing new was taken
};

namespace detail {

// The type-free part of every fetcher.
class fetcherCore : public std::enable_shared_from_this<fetcherCore> {
 public:
  using Parsed = std::shared_ptr<void>;
  using Parser = std::function<Result<Parsed>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const Parsed&)>;
  struct Load {
    Parsed Value;  // none when Same
    bool Same = false;
  };

  struct Private {};
  fetcherCore(Private, std::string name, std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
              BundleFile bundle, Parser parser, OnUpdate onUpdate, Clock clock);
  ~fetcherCore();

  Task<Result<Parsed>> Initial();
  Task<Result<Load>> Update();
  // The content is copied before this returns; its load runs on the blocking pool, after the loads before it.
  Task<Result<Load>> SideUpdate(std::span<const uint8_t> content);
  void Close();

  const std::string& Name() const { return name_; }
  const constant::provider::VehiclePtr& Vehicle() const { return vehicle_; }
  // Unset until a content was taken or confirmed (or a local copy was found).
  std::optional<TimePoint> UpdatedAt() const;

  struct state;

 private:
  Result<Load> loadBuf(const std::vector<uint8_t>* content, const utils::HashType& hash, bool writeBack);
  // loadBuf on the blocking pool, after the loads before it.
  Task<Result<Load>> loadOnPool(std::shared_ptr<const std::vector<uint8_t>> content, utils::HashType hash,
                                bool writeBack);
  Error startPullLoop(bool force);
  static Task<void> pullLoop(std::shared_ptr<fetcherCore> self, bool force);
  static Task<void> updateWithLog(std::shared_ptr<fetcherCore> self);
  static Task<void> afterQuiet(std::weak_ptr<fetcherCore> self, Clock clock, ContextPtr ctx, uint64_t generation);

  std::string name_;
  std::chrono::nanoseconds interval_;
  constant::provider::VehiclePtr vehicle_;
  BundleFile bundle_;
  Parser parser_;
  OnUpdate onUpdate_;
  Clock clock_;
  ContextPtr ctx_;
  CancelFunc ctxCancel_;
  std::unique_ptr<state> s_;
};

}  // namespace detail

// V is the parsed content. The parser turns bytes into V; onUpdate gets every newly taken V (under the load lock:
// it must not call back into this fetcher).
template <class V>
class Fetcher {
 public:
  using Parser = std::function<Result<V>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const V&)>;

  Fetcher(std::string name, std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
          BundleFile bundle, Parser parser, OnUpdate onUpdate, Clock clock)
      : core_(std::make_shared<detail::fetcherCore>(
            detail::fetcherCore::Private{}, std::move(name), interval, std::move(vehicle), std::move(bundle),
            [p = std::move(parser)](std::span<const uint8_t> b) -> Result<detail::fetcherCore::Parsed> {
              auto r = p(b);
              if (!r) return Fail(r.error());
              return std::static_pointer_cast<void>(std::make_shared<V>(std::move(*r)));
            },
            onUpdate ? detail::fetcherCore::OnUpdate([f = std::move(onUpdate)](const detail::fetcherCore::Parsed& v) {
              f(*static_cast<const V*>(v.get()));
            })
                     : detail::fetcherCore::OnUpdate(),
            std::move(clock))) {}
  ~Fetcher() { core_->Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The first load; starts the pull loop or the file watcher.
  Task<Result<V>> Initial() {
    auto core = core_;
    auto r = co_await core->Initial();
    if (!r) co_return Fail(r.error());
    co_return take(*r);
  }
  // Reads through the vehicle now.
  Task<Result<Loaded<V>>> Update() {
    auto core = core_;
    auto r = co_await core->Update();
    if (!r) co_return Fail(r.error());
    co_return Loaded<V>{take(r->Value), r->Same};
  }
  // Content handed in from outside, taken as if read and written to the vehicle's path. The content is copied
  // before this returns.
  Task<Result<Loaded<V>>> SideUpdate(std::span<const uint8_t> content) {
    return sideUpdate(core_, core_->SideUpdate(content));
  }
  // Stops the pull loop (at its next wait) and the watcher.
  Error Close() {
    core_->Close();
    return {};
  }

  const std::string& Name() const { return core_->Name(); }
  const constant::provider::VehiclePtr& Vehicle() const { return core_->Vehicle(); }
  constant::provider::VehicleType VehicleType() const { return core_->Vehicle()->Type(); }
  std::optional<TimePoint> UpdatedAt() const { return core_->UpdatedAt(); }

 private:
  static Task<Result<Loaded<V>>> sideUpdate([[maybe_unused]] std::shared_ptr<detail::fetcherCore> core,
                                            Task<Result<detail::fetcherCore::Load>> load) {
    auto r = co_await std::move(load);
    if (!r) co_return Fail(r.error());
    co_return Loaded<V>{take(r->Value), r->Same};
  }
  static V take(const detail::fetcherCore::Parsed& p) {
    if (!p) return V{};
    return std::move(*static_cast<V*>(p.get()));
  }
  std::shared_ptr<detail::fetcherCore> core_;
};

// interval 0 or less: no pull loop. bundle and onUpdate may be empty.
template <class V>
std::unique_ptr<Fetcher<V>> NewFetcher(std::string name, std::chrono::nanoseconds interval,
                                       constant::provider::VehiclePtr vehicle, BundleFile bundle,
                                       typename Fetcher<V>::Parser parser, typename Fetcher<V>::OnUpdate onUpdate,
                                       Clock clock = SystemClock()) {
  return std::make_unique<Fetcher<V>>(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                      std::move(parser), std::move(onUpdate), std::move(clock));
}

}  // namespace korvel::resource
