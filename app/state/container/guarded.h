// The edge between QML and the state: a getter or an invokable that lets an error through ends the application
// (the engine cannot unwind through its frames), so what escapes is logged and a neutral answer given instead.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include <QMetaObject>
#include <QObject>

#include "app/state/container/container.h"

namespace tarvolen::state {

template <class F, class R = std::invoke_result_t<F>>
  requires(!std::is_void_v<R>)
R guarded(std::string_view where, F&& fn, R fallback = R()) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    detail::reportError(where, std::current_exception());
  }
  return fallback;
}

template <class F>
void guardedVoid(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    detail::reportError(where, std::current_exception());
  }
}

// Calls `emitIt` from the event loop, once for every burst of calls before it runs: a change told at once while QML
// evaluates a binding over `target` re-enters that binding. `posted` is the target's own flag.
template <class F>
void postOnce(QObject* target, bool& posted, F emitIt) {
  if (posted) return;
  posted = true;
  QMetaObject::invokeMethod(
      target,
      [&posted, emitIt = std::move(emitIt)] {
        posted = false;
        emitIt();
      },
      Qt::QueuedConnection);
}

}  // namespace tarvolen::state
