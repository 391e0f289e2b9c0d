// The in-app notices: one card at a time, each shown for 3 s from its appearance; later requests wait in order.
// The queue runs on the application clock; the card (NoticeOverlay.qml) shows what this state exposes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/state/utils/clock.h"

namespace tarvolen::models {
struct CommonMessage;
struct MessageActionState;
}  // namespace tarvolen::models

namespace tarvolen::ui_kit {

class NoticeOverlayState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell")
  Q_PROPERTY(bool showing READ isShowing NOTIFY visibleChanged)
  Q_PROPERTY(QString noticeId READ noticeId NOTIFY visibleChanged)
  Q_PROPERTY(QString text READ text NOTIFY visibleChanged)
  Q_PROPERTY(bool hasAction READ hasAction NOTIFY visibleChanged)
  Q_PROPERTY(QString actionText READ actionText NOTIFY visibleChanged)

 public:
  static constexpr std::chrono::milliseconds kNoticeDuration{3000};
  // Notices are placed below this distance from the window's top.
  static constexpr double kOverlayTopOffset = 96.0;

  explicit NoticeOverlayState(state::Clock& clock, QObject* parent = nullptr);
  ~NoticeOverlayState() override;

  // Queues a notice (its text already localised) and shows it when none is on screen. Logs "message: <text>".
  // Gives the notice's id.
  QString addNotice(const QString& text);
  QString addNotice(const QString& text, std::optional<models::MessageActionState> action);
  // A queued notice with this id never shows; the visible one ends now. Unknown ids change nothing.
  Q_INVOKABLE void removeNotice(const QString& id);
  // The visible notice's button: the notice ends first, then its action starts.
  Q_INVOKABLE void runNoticeAction();

  bool isShowing() const;
  const std::vector<models::CommonMessage>& visibleMessages() const;
  std::size_t pendingCount() const;
  QString noticeId() const;
  QString text() const;
  bool hasAction() const;
  QString actionText() const;

 signals:
  void visibleChanged();

 private:
  void showNextNotice();
  void dismissNotice(const std::string& id);

  struct Impl;
  state::Clock& clock_;
  std::unique_ptr<Impl> d_;
};

}  // namespace tarvolen::ui_kit
