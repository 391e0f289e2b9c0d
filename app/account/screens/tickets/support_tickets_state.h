// The support tickets: the list page (one row per ticket with its status chip, and the create flow) and the
// conversation of one ticket in a tall sheet (replies, closing, and a refresh every 15 s on the app clock while the
// sheet is open).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "app/account/api/service_records.h"
#include "app/state/container/container.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

inline constexpr std::chrono::seconds kTicketRefreshPeriod{15};

// "Closed" for any non-zero status, else "Awaiting reply" with a reply status, else "Open".
QString ticketStatusText(const SupportTicket& ticket);
// Submit closes the dialog only with a subject and a message that are not blank.
bool canSubmitTicket(const QString& subject, const QString& message);

// What the create dialog gave back when submitted.
struct TicketDraft {
  QString subject;
  QString message;
  std::int64_t level = 0;  // 0 low, 1 medium, 2 high
};

class SupportTicketsPageState : public QObject {
  Q_OBJECT
  // "loading", "failed", "empty" or "list".
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // {id, subject, date, status, closed} per ticket, in the panel's order.
  Q_PROPERTY(QVariantList tickets READ tickets NOTIFY changed)

 public:
  struct Hooks {
    std::function<void(QString)> notice;  // default: the notice overlay
    // The create dialog: a draft when submitted, none when cancelled or dismissed. Default: CreateTicketDialog.
    std::function<QCoro::Task<std::optional<TicketDraft>>()> askTicket;
    // The conversation sheet, completing when it closes. Default: a bottom sheet at 90 % of the window.
    std::function<QCoro::Task<void>(std::int64_t id)> openConversation;
  };

  SupportTicketsPageState(state::ProviderContainer& container, Hooks hooks = {}, QObject* parent = nullptr);
  ~SupportTicketsPageState() override;

  QString body() const;
  QString errorText() const;
  QVariantList tickets() const;

  Q_INVOKABLE void retry();
  Q_INVOKABLE void createTicket();
  Q_INVOKABLE void openTicket(qint64 id);
  Q_INVOKABLE bool canSubmit(const QString& subject, const QString& message) const {
    return canSubmitTicket(subject, message);
  }
  QCoro::Task<void> runCreateFlow();

 signals:
  void changed();

 private:
  state::ProviderContainer& container_;
  Hooks hooks_;
  std::vector<state::Subscription> subscriptions_;
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
};

class SupportTicketPageState : public QObject {
  Q_OBJECT
  // "loading", "failed" or "ticket".
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString subject READ subject NOTIFY changed)
  // A closed ticket shows neither the reply row nor "Close ticket".
  Q_PROPERTY(bool closed READ closed NOTIFY changed)
  // {userId, message, isMe, date} per message, in the ticket's order.
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
  Q_PROPERTY(QString replyText READ replyText WRITE setReplyText NOTIFY replyTextChanged)

 public:
  struct Hooks {
    std::function<void(QString)> notice;  // default: the notice overlay
  };

  SupportTicketPageState(state::ProviderContainer& container, std::int64_t ticketId, Hooks hooks = {},
                         QObject* parent = nullptr);
  ~SupportTicketPageState() override;

  QString body() const;
  QString errorText() const;
  QString subject() const;
  bool closed() const;
  QVariantList messages() const;
  bool sending() const { return sending_; }
  bool refreshing() const { return refreshing_; }
  const QString& replyText() const { return replyText_; }
  void setReplyText(const QString& text);
  std::int64_t ticketId() const { return id_; }

  Q_INVOKABLE void retry();
  Q_INVOKABLE void sendReply();
  Q_INVOKABLE void closeTicket();
  QCoro::Task<void> sendReplyNow();
  QCoro::Task<void> closeTicketNow();
  // Skipped while a refresh or a reply runs.
  QCoro::Task<void> refreshTicketInBackground();

 signals:
  void changed();
  void sendingChanged();
  void replyTextChanged();

 private:
  void scheduleRefresh();
  std::optional<SupportTicket> ticket() const;

  state::ProviderContainer& container_;
  std::int64_t id_;
  Hooks hooks_;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::Clock* clock_ = &state::appClock();  // the timer's clock, as it was when the page opened
  state::Clock::TimerId timer_ = 0;
  std::optional<std::size_t> lastMessageCount_;
  bool refreshing_ = false;
  bool sending_ = false;
  QString replyText_;
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
};

}  // namespace tarvolen::account
