// The account settings page: the e-mail reminder switches, the password change and the subscription URL reset,
// and the account's creation and last sign-in times. It follows the session, falling back to the state it was
// opened with while the session has no value; every change goes to the panel and the session reloads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/account/panel_records.h"
#include "app/state/container/container.h"

namespace tarvolen::account {

// The password dialog's check on the texts as typed: the error text, empty when Confirm may close it.
QString passwordDialogError(const QString& current, const QString& next, const QString& confirmation);

struct PasswordChange {
  QString newPassword;
  QString oldPassword;
};

class AccountSettingsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the Mine page")
  Q_PROPERTY(bool switchesEnabled READ switchesEnabled NOTIFY changed)
  Q_PROPERTY(bool remindExpire READ remindExpire NOTIFY changed)
  Q_PROPERTY(bool remindTraffic READ remindTraffic NOTIFY changed)
  // {label, value} for "Account created" and "Last login", each only with its time.
  Q_PROPERTY(QVariantList infoRows READ infoRows NOTIFY changed)

 public:
  struct Hooks {
    std::function<void(QString)> notice;                                 // default: the notice overlay
    std::function<QCoro::Task<bool>()> confirmReset;                    // default: the confirmation dialog
    std::function<QCoro::Task<std::optional<PasswordChange>>()> askPassword;  // default: the password dialog
  };

  AccountSettingsState(state::ProviderContainer& container, PanelState opened, Hooks hooks = {},
                       QObject* parent = nullptr);
  ~AccountSettingsState() override;

  bool switchesEnabled() const { return user().has_value(); }
  bool remindExpire() const { return user() && user()->remindExpire; }
  bool remindTraffic() const { return user() && user()->remindTraffic; }
  QVariantList infoRows() const;

  Q_INVOKABLE void setExpirationReminder(bool on);
  Q_INVOKABLE void setTrafficReminder(bool on);
  Q_INVOKABLE void resetSubscriptionUrl();
  Q_INVOKABLE void changePassword();
  Q_INVOKABLE QString passwordError(const QString& current, const QString& next, const QString& confirmation) const {
    return passwordDialogError(current, next, confirmation);
  }

  QCoro::Task<void> saveReminderSettings(bool remindExpire, bool remindTraffic);
  QCoro::Task<void> resetSubscriptionUrlAction();
  QCoro::Task<void> changePasswordAction();

 signals:
  void changed();

 private:
  // The session's user, else the one of the state the page was opened with.
  std::optional<PanelUser> user() const;

  state::ProviderContainer& container_;
  PanelState opened_;
  Hooks hooks_;
  // The pair last sent while a save is pending: a second switch builds on it, not on the user still shown.
  std::optional<std::pair<bool, bool>> pending_;
  int saving_ = 0;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::account
