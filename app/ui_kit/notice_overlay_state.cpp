/*
 * Runs a queue of notices with one visible at a time. addNotice appends to the pending deque and
 * calls showNextNotice, which moves the front entry to the visible list and starts its timer. The
 * timer or removeNotice leads to dismissNotice, which frees the slot and calls showNextNotice
 * again. isShowing is the gate between these steps, so it has to change together with the visible
 * list. The getters for the card read the last visible entry, and visibleChanged tells bindings to
 * read them again.
 */
#include "app/ui_kit/notice_overlay_state.h"

#include <algorithm>
#include <deque>
#include <map>

#include "app/models/view_state.h"

#include "app/state/logger/app_logger.h"
#include "app/state/utils/small_utils.h"

namespace tarvolen::ui_kit {

struct NoticeOverlayState::Impl {
  bool isShowing = false;
  std::vector<models::CommonMessage> visible;
  std::deque<models::CommonMessage> pending;
  std::map<std::string, state::Clock::TimerId> dismissTimers;
};

NoticeOverlayState::NoticeOverlayState(state::Clock& clock, QObject* parent) : QObject(parent), clock_(clock), d_(std::make_unique<Impl>()) {}

bool NoticeOverlayState::isShowing() const { return d_->isShowing; }
const std::vector<models::CommonMessage>& NoticeOverlayState::visibleMessages() const { return d_->visible; }
std::size_t NoticeOverlayState::pendingCount() const { return d_->pending.size(); }
QString NoticeOverlayState::addNotice(const QString& text) { return addNotice(text, std::nullopt); }

NoticeOverlayState::~NoticeOverlayState() {
  // The timer callbacks capture this, so the ones still registered are cancelled before the object
  // goes.
  for (const auto& [id, timer] : d_->dismissTimers) clock_.cancelTimer(timer);
  d_->dismissTimers.clear();
  d_->pending.clear();
}

QString NoticeOverlayState::addNotice(const QString& text, std::optional<models::MessageActionState> action) {
  models::CommonMessage message;
  message.id = state::generateUuidV4().toStdString();
  message.text = text.toStdString();
  message.duration = kNoticeDuration;
  message.actionState = std::move(action);
  // Read before the move below, which leaves message without a dependable id.
  const QString id = QString::fromStdString(message.id);
  d_->pending.push_back(std::move(message));
  state::AppLogger::instance().logAppMessage(QStringLiteral("message: ") + text);
  showNextNotice();
  return id;
}

void NoticeOverlayState::showNextNotice() {
  if (d_->isShowing || d_->pending.empty()) return;
  d_->isShowing = true;
  models::CommonMessage message = std::move(d_->pending.front());
  d_->pending.pop_front();
  // Copied out before message is moved into the list; the timer is filed under this id so that
  // dismissNotice can find it.
  const std::string id = message.id;
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(message.duration);
  auto next = d_->visible;
  next.push_back(std::move(message));
  d_->visible = std::move(next);
  d_->dismissTimers[id] = clock_.startTimer(duration, [this, id] { dismissNotice(id); });
  emit visibleChanged();
}

void NoticeOverlayState::dismissNotice(const std::string& id) {
  if (auto it = d_->dismissTimers.find(id); it != d_->dismissTimers.end()) {
    clock_.cancelTimer(it->second);
    d_->dismissTimers.erase(it);
  }
  std::vector<models::CommonMessage> next;
  std::copy_if(d_->visible.begin(), d_->visible.end(), std::back_inserter(next),
               [&](const models::CommonMessage& m) { return m.id != id; });
  d_->visible = std::move(next);
  // Lowered before the signal: a listener that adds a notice during visibleChanged gets the front
  // of the queue shown at once, and the showNextNotice call below then finds the gate closed.
  d_->isShowing = false;
  emit visibleChanged();
  showNextNotice();
}

void NoticeOverlayState::removeNotice(const QString& qid) {
  const std::string id = qid.toStdString();
  std::erase_if(d_->pending, [&](const models::CommonMessage& m) { return m.id == id; });
  // An id has a timer only while its notice is visible, which tells the visible notice from a
  // queued or unknown one.
  if (d_->dismissTimers.contains(id)) dismissNotice(id);
}

void NoticeOverlayState::runNoticeAction() {
  if (d_->visible.empty()) return;
  // A copy, since removeNotice takes the entry out of the list. The next pending notice may
  // already be visible when the action runs.
  const models::CommonMessage message = d_->visible.back();
  removeNotice(QString::fromStdString(message.id));
  if (message.actionState && message.actionState->action) message.actionState->action();
}

QString NoticeOverlayState::noticeId() const {
  return d_->visible.empty() ? QString() : QString::fromStdString(d_->visible.back().id);
}
QString NoticeOverlayState::text() const {
  return d_->visible.empty() ? QString() : QString::fromStdString(d_->visible.back().text);
}
bool NoticeOverlayState::hasAction() const { return !d_->visible.empty() && d_->visible.back().actionState.has_value(); }
QString NoticeOverlayState::actionText() const {
  return hasAction() ? QString::fromStdString(d_->visible.back().actionState->actionText) : QString();
}

}  // namespace tarvolen::ui_kit
