// Fans the items of one source out to any number of subscribers, each with a bounded queue of its own.
// Delivery never waits for a subscriber: a subscriber whose queue is full loses its oldest item (counted in
// Dropped), so one consumer that stopped reading cannot hold up the source or the other subscribers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"

namespace korvel::observable {

inline constexpr size_t kSubscriberQueueSize = 200;

template <class T>
class Subscriber {
 public:
  Subscriber() : buffer_(kSubscriberQueueSize) {}

  // Queues v without waiting; when the queue is full its oldest item makes room.
  void Emit(const T& v) {
    if (buffer_.TrySend(v)) return;
    if (buffer_.Closed()) return;
    while (!buffer_.TrySend(v)) {
      if (buffer_.Closed()) return;
      if (buffer_.TryRecv()) dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Ends the queue after the items it holds; later calls do nothing.
  void Close() { std::call_once(once_, [this] { buffer_.Close(); }); }

  // The consumer's side: the next item, or none once the queue has ended.
  boost::asio::awaitable<std::optional<T>> Recv() { return buffer_.Recv(); }
  std::optional<T> TryRecv() { return buffer_.TryRecv(); }
  // Items lost because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Chan<T> buffer_;
  std::once_flag once_;
  std::atomic<uint64_t> dropped_{0};
};

// What a consumer reads from; two subscriptions are the same when they are the same queue.
template <class T>
using Subscription = std::shared_ptr<Subscriber<T>>;

inline const Error& ErrObservableClosed() {
  static const Error& e = *new Error("observable is closed");
  return e;
}

template <class T>
class Observable {
 public:
  // An observable fed by Publish only; it never closes.
  Observable() : s_(std::make_shared<State>()) {}

  // Starts the fan-out task over source; the observable closes when source is closed and drained.
  static std::shared_ptr<Observable> NewObservable(Chan<T> source) {
    auto o = std::shared_ptr<Observable>(new Observable());
    runtime::Spawn(process(o->s_, std::move(source)));
    return o;
  }

  Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(s_->mux);
    if (s_->done) return Fail(ErrObservableClosed());
    auto sub = std::make_shared<Subscriber<T>>();
    s_->listener.emplace(sub.get(), sub);
    return sub;
  }

  // Removes sub and ends its queue; an unknown subscription is ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub) return;
    std::lock_guard lk(s_->mux);
    auto it = s_->listener.find(sub.get());
    if (it == s_->listener.end()) return;
    s_->listener.erase(it);
    sub->Close();
  }

  // Delivers one item to every subscriber registered now; never waits for a consumer.
  void Publish(const T& v) { deliver(*s_, v); }

 private:
  struct State {
    std::mutex mux;
    std::map<const Subscriber<T>*, Subscription<T>> listener;
    bool done = false;
  };

  static void deliver(State& s, const T& v) {
    std::lock_guard lk(s.mux);
    if (s.done) return;
    for (auto& [_, sub] : s.listener) sub->Emit(v);
  }

  static boost::asio::awaitable<void> process(std::shared_ptr<State> s, Chan<T> source) {
    for (;;) {
      auto v = co_await source.Recv();
      if (!v) break;
      deliver(*s, *v);
    }
    std::lock_guard lk(s->mux);
    s->done = true;
    // The table stays: a later UnSubscribe still finds (and removes) its entry.
    for (auto& [_, sub] : s->listener) sub->Close();
  }

  std::shared_ptr<State> s_;
};

}  // namespace korvel::observable
