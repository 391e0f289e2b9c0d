// The Notices page over the panel's announcements and their read marks: which body shows, one expandable card per
// notice in the panel's order with its unread dot, and "Mark all as read" while something is unread. Expanding a
// card marks it read; collapsing marks nothing. While the marks have no value every notice counts as unread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/account/panel_records.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

class NoticesPageState : public QObject {
  Q_OBJECT
  // "loading", "failed", "empty" or "list".
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool markAllEnabled READ markAllEnabled NOTIFY changed)
  // {id, title, date, pinned, unread, content} per notice, in the panel's order.
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  // What relative links and pictures resolve against: the web base, else the API base.
  Q_PROPERTY(QString baseAddress READ baseAddress NOTIFY changed)

 public:
  explicit NoticesPageState(state::ProviderContainer& container, QObject* parent = nullptr);
  ~NoticesPageState() override;

  QString body() const;
  QString errorText() const;
  bool markAllEnabled() const;
  QVariantList cards() const;
  QString baseAddress() const;

  Q_INVOKABLE void retry();
  Q_INVOKABLE void markAllRead();
  Q_INVOKABLE void expanded(qint64 id);

 signals:
  void changed();

 private:
  std::optional<std::vector<PanelNotice>> notices() const;
  std::optional<NoticeState> marks() const;

  state::ProviderContainer& container_;
  std::vector<state::Subscription> subscriptions_;
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
};

}  // namespace tarvolen::account
