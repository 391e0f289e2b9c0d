// AnnouncementsState: the dashboard's announcements: the strip's title and unread dot, the centre's body (sign in,
// loading, empty or the cards), the cards' texts and pictures, the dialog's actions, and the pop-up check that
// presents one due pop-up notice once per page state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/account/panel_records.h"
#include "app/account/session/notice_state.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::state {
class Clock;
template <class T>
class OneShot;
}  // namespace tarvolen::state

namespace tarvolen::screens::dashboard {

class AnnouncementsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString stripTitle READ stripTitle NOTIFY changed)
  Q_PROPERTY(bool hasUnread READ hasUnread NOTIFY changed)
  // "signIn", "loading", "empty" or "list".
  Q_PROPERTY(QString centreBody READ centreBody NOTIFY changed)
  // One map per notice, in panel order: id, title, date, image, plainText, unread.
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(QString baseAddress READ baseAddress NOTIFY changed)

 public:
  explicit AnnouncementsState(QObject* parent = nullptr);
  AnnouncementsState(state::ProviderContainer& container, state::Clock& clock, QObject* parent = nullptr);
  ~AnnouncementsState() override;

  QString stripTitle() const;
  bool hasUnread() const;
  QString centreBody() const;
  QVariantList cards() const;
  QString baseAddress() const;
  const std::set<std::int64_t>& shownPopupIds() const { return popup_->shownPopupIds; }

  Q_INVOKABLE void markAllRead();
  Q_INVOKABLE void refresh();
  // A card tapped: the notice becomes read, then its dialog is asked for (not as a pop-up).
  Q_INVOKABLE void open(qint64 id);
  // The dialog's texts for a notice: title, date, image (its own image as Markdown), content.
  Q_INVOKABLE QVariantMap dialogFor(qint64 id) const;
  // The pop-up dialog's actions; each closes the dialog.
  Q_INVOKABLE void popupMarkAllRead();
  Q_INVOKABLE void popupMuteForThreeDays();
  // The dialog closed (by any of its actions or its close button).
  Q_INVOKABLE void dialogClosed();

  QCoro::Task<void> checkAnnouncementPopup(std::vector<account::PanelNotice> notices);
  // The pop-up currently shown (its dialog not yet closed).
  bool popupShown() const { return dialog_ != nullptr; }

 signals:
  void changed();
  void dialogRequested(qint64 id, bool popup);
  void dialogCloseRequested();

 private:
  void bind();
  std::vector<account::PanelNotice> notices() const;
  std::optional<std::vector<account::PanelNotice>> loadedNotices() const;
  std::optional<account::NoticeState> noticeState() const;
  std::optional<account::PanelNotice> find(std::int64_t id) const;

  state::ProviderContainer* container_ = nullptr;
  state::Clock* clock_ = nullptr;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
  std::shared_ptr<account::AnnouncementPopupHost> popup_;
  std::vector<account::PanelNotice> popupNotices_;
  std::shared_ptr<state::OneShot<bool>> dialog_;
};

}  // namespace tarvolen::screens::dashboard
