// One call on the owner's next event-loop turn, however often it is asked for before then: a view state rebuilds
// once after the container's changes have settled, whatever number of providers announced one.
#pragma once

#include <functional>
#include <utility>

#include <QMetaObject>
#include <QObject>

namespace tarvolen::state {

class QueuedOnce {
 public:
  // `owner` outlives this (it is a member of it); a call still queued when the owner goes is dropped.
  QueuedOnce(QObject* owner, std::function<void()> fn) : owner_(owner), fn_(std::move(fn)) {}
  QueuedOnce(const QueuedOnce&) = delete;
  QueuedOnce& operator=(const QueuedOnce&) = delete;

  void request() {
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(
        owner_,
        [this] {
          pending_ = false;
          fn_();
        },
        Qt::QueuedConnection);
  }

 private:
  QObject* owner_;
  std::function<void()> fn_;
  bool pending_ = false;
};

}  // namespace tarvolen::state
