// Callback<T>: functions that interested parts register and an owner fires with one value. Every Emit starts
// one task per registered function and does not wait for them.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"

namespace korvel::utils {

template <class T>
class Callback {
  struct State {
    std::shared_mutex mutex;
    std::list<std::shared_ptr<const std::function<void(T)>>> list;
  };

 public:
  // The registrant's handle; Close removes the registration once (later calls do nothing).
  class callbackCloser {
   public:
    Error Close() {
      std::call_once(once_, [this] {
        std::unique_lock lock(callback_->mutex);
        callback_->list.erase(element_);
      });
      return {};
    }

   private:
    friend class Callback;
    using Element = typename std::list<std::shared_ptr<const std::function<void(T)>>>::iterator;
    callbackCloser(std::shared_ptr<State> cb, Element e) : callback_(std::move(cb)), element_(e) {}

    std::shared_ptr<State> callback_;  // keeps the list alive for a closer that outlives its holder
    Element element_;
    std::once_flag once_;
  };

  // Appends fn; the returned closer removes it again.
  std::shared_ptr<callbackCloser> Register(std::function<void(T)> fn) {
    auto f = std::make_shared<const std::function<void(T)>>(std::move(fn));
    std::unique_lock lock(state_->mutex);
    auto it = state_->list.insert(state_->list.end(), std::move(f));
    return std::shared_ptr<callbackCloser>(new callbackCloser(state_, it));
  }

  // Starts one task per registered function with a copy of value; returns without waiting.
  void Emit(const T& value) {
    std::shared_lock lock(state_->mutex);
    for (const auto& f : state_->list) {
      runtime::Go([f, value] { (*f)(value); });
    }
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace korvel::utils
