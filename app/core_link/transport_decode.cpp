/*
 * Parses short texts in place and long ones on the global thread pool, whose outcome is queued
 * back to the application object's thread before it completes the wait.
 */
#include "app/core_link/transport_decode.h"

#include <memory>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include "app/state/utils/one_shot.h"

namespace tarvolen::corelink {

QCoro::Task<json::value> decodeJsonMaybeInBackground(std::string text, std::size_t chars, bool* onWorker) {
  // Written before any suspension, so the pointer is not used after the wait.
  if (onWorker) *onWorker = chars >= kBackgroundDecodeChars;
  if (chars < kBackgroundDecodeChars) co_return parseJsonText(text);
  // The worker parses into storage of its own; the finished value is handed back to this thread whole.
  auto done = state::OneShot<std::shared_ptr<json::value>>::make();
  QPointer<QObject> home(QCoreApplication::instance());
  QThreadPool::globalInstance()->start([text = std::move(text), done, home]() mutable {
    std::shared_ptr<json::value> value;
    std::exception_ptr failure;
    try {
      value = std::make_shared<json::value>(parseJsonText(text));
    } catch (...) {
      // The parse error is carried across as a pointer, to reach the awaiting caller instead of
      // escaping the pool's thread.
      failure = std::current_exception();
    }
    if (!home) return;
    QMetaObject::invokeMethod(
        home.data(),
        [done, value = std::move(value), failure] {
          if (failure) done->fail(failure);
          else done->complete(value);
        },
        Qt::QueuedConnection);
  });
  auto value = co_await done->wait();
  // The tree is moved out, sparing a copy of a long message.
  co_return std::move(**value);
}

}  // namespace tarvolen::corelink
