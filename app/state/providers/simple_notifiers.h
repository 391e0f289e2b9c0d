// Notifiers whose build step only gives a fixed starting state.
#pragma once

#include <variant>

#include "app/state/container/container.h"

namespace tarvolen::state {

// Starts with T's default value.
template <class T>
class DefaultNotifier : public Notifier<T> {
 public:
  T build(Ref&) override { return T{}; }
};

// The state of an action notifier: it holds none.
using NoState = std::monostate;

class ActionNotifier : public Notifier<NoState> {
 public:
  NoState build(Ref&) override { return {}; }
};

}  // namespace tarvolen::state
