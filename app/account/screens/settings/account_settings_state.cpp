/*
 * Keeps the reminder switches and account times in step with the panel session, and runs the
 * reminder save, the subscription URL reset and the password change. The calls from the view start
 * a coroutine and return without waiting; it asks the user first where an answer is needed, calls
 * the session's notifier and reports the outcome as a notice. The page may be destroyed during a
 * wait, so the coroutines copy what they need beforehand, and the save checks the shared alive_
 * flag before touching members again. Dialogs and notices are hooks whose defaults the constructor
 * fills in.
 */
#include "app/account/screens/settings/account_settings_state.h"

#include <QJSValue>
#include <QPointer>

#include "app/account/session/panel_session.h"
#include "app/account/session/session_store.h"
#include "app/state/logger/app_logger.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/utils/run_failure.h"
#include "app/state/logger/time_text.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::account {

QString passwordDialogError(const QString& current, const QString& next, const QString& confirmation) {
  const l10n::AppLocalizations m;
  // Length is tested before equality: "abc" against "abd" reports the length, not the mismatch.
  // The current password just has to be non-empty here.
  if (current.isEmpty() || next.size() < 8) return m.passwordAtLeastEight();
  if (next != confirmation) return m.passwordsDoNotMatch();
  return {};
}

AccountSettingsState::AccountSettingsState(state::ProviderContainer& container, PanelState opened, Hooks hooks,
                                           QObject* parent)
    : QObject(parent), container_(container), opened_(std::move(opened)), hooks_(std::move(hooks)) {
  if (!hooks_.notice) hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  if (!hooks_.confirmReset)
    hooks_.confirmReset = []() -> QCoro::Task<bool> {
      const l10n::AppLocalizations m;
      co_return co_await ui_kit::showConfirmDialog(m.resetSubscriptionConfirm(), m.resetSubscriptionUrl());
    };
  if (!hooks_.askPassword) {
    // A coroutine lambda reaches its captures through the closure, which goes with hooks_. `self`
    // is therefore read before the co_await and not after it.
    QPointer<AccountSettingsState> self = this;
    hooks_.askPassword = [self]() -> QCoro::Task<std::optional<PasswordChange>> {
      QVariantMap p{{QStringLiteral("checker"), QVariant::fromValue<QObject*>(self.data())}};
      auto answer = co_await ui_kit::showAppDialog(
          QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Account/Mine/PasswordDialog.qml")), std::move(p));
      if (!answer) co_return std::nullopt;
      // The dialog's answer may arrive as a QJSValue or as a plain variant; both become one map. A
      // map without "newPassword" counts as cancelled.
      const bool js = answer->metaType() == QMetaType::fromType<QJSValue>();
      const QVariantMap m = js ? answer->value<QJSValue>().toVariant().toMap() : answer->toMap();
      if (!m.contains(QStringLiteral("newPassword"))) co_return std::nullopt;
      co_return PasswordChange{m.value(QStringLiteral("newPassword")).toString(),
                               m.value(QStringLiteral("oldPassword")).toString()};
    };
  }
  subscriptions_.push_back(container_.listen<state::AsyncValue<PanelState>>(
      panelSessionProvider, [this](const auto&, const auto&) { emit changed(); }));
}

AccountSettingsState::~AccountSettingsState() { *alive_ = false; }

std::optional<PanelUser> AccountSettingsState::user() const {
  const auto session = container_.read(panelSessionProvider);
  const PanelState* s = session.valueOrNull();
  // Once the session has a value, opened_ is no longer consulted, even if that value holds no
  // user.
  return s ? s->user : opened_.user;
}

QVariantList AccountSettingsState::infoRows() const {
  QVariantList rows;
  const std::optional<PanelUser> u = user();
  if (!u) return rows;
  const l10n::AppLocalizations m;
  if (u->createdAt)
    rows << QVariantMap{{QStringLiteral("label"), m.accountCreated()},
                        {QStringLiteral("value"), state::dateTimeText(*u->createdAt)}};
  if (u->lastLoginAt)
    rows << QVariantMap{{QStringLiteral("label"), m.lastLogin()},
                        {QStringLiteral("value"), state::dateTimeText(*u->lastLoginAt)}};
  return rows;
}

void AccountSettingsState::setExpirationReminder(bool on) {
  const std::optional<PanelUser> u = user();
  if (!u) return;
  // Both flags are sent together, so the other one comes from the pending pair. With both off,
  // switching expiry on and then traffic before the answer sends (true, true); the user still
  // shown would give (false, true).
  const bool traffic = pending_ ? pending_->second : u->remindTraffic;
  auto running = saveReminderSettings(on, traffic);
  (void)running;
}

void AccountSettingsState::setTrafficReminder(bool on) {
  const std::optional<PanelUser> u = user();
  if (!u) return;
  const bool expire = pending_ ? pending_->first : u->remindExpire;
  auto running = saveReminderSettings(expire, on);
  (void)running;
}

void AccountSettingsState::resetSubscriptionUrl() {
  auto running = resetSubscriptionUrlAction();
  (void)running;
}

void AccountSettingsState::changePassword() {
  auto running = changePasswordAction();
  (void)running;
}

QCoro::Task<void> AccountSettingsState::saveReminderSettings(bool remindExpire, bool remindTraffic) {
  // The hook and the flag are copied into the coroutine frame, since the page and its members may
  // be gone after the co_await.
  const auto notice = hooks_.notice;
  const auto alive = alive_;
  pending_ = std::make_pair(remindExpire, remindTraffic);
  // Counts overlapping saves. With two under way the first answer brings it from 2 to 1 and
  // pending_ stays for the second; at 0 it is dropped.
  ++saving_;
  auto session = container_.notifier(panelSessionProvider);
  QString text;
  try {
    co_await session->updateAccountReminders(remindExpire, remindTraffic);
    text = l10n::AppLocalizations().reminderSettingsSaved();
  } catch (...) {
    // The log gets the error's type, while its text goes to the user.
    state::AppLogger::instance().logAppMessage(
        QStringLiteral("Panel reminder settings failed type=") +
            QString::fromStdString(errorTypeName(std::current_exception())),
        models::LogLevel::warning);
    text = state::exceptionText(std::current_exception());
  }
  // Runs even when the page has closed, through the copy taken above; members follow after the
  // check.
  notice(text);
  if (!*alive) co_return;
  if (--saving_ == 0) pending_.reset();
  // The switches show the user section as it now is.
  emit changed();
}

QCoro::Task<void> AccountSettingsState::resetSubscriptionUrlAction() {
  const auto notice = hooks_.notice;
  // Fetched before the question, so nothing after the dialog reads a member and no alive_ check is
  // needed.
  auto session = container_.notifier(panelSessionProvider);
  auto ask = hooks_.confirmReset();
  if (!co_await std::move(ask)) co_return;
  try {
    co_await session->resetPanelSubscriptionUrl();
    notice(l10n::AppLocalizations().subscriptionUrlReset());
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
}

QCoro::Task<void> AccountSettingsState::changePasswordAction() {
  const auto notice = hooks_.notice;
  auto session = container_.notifier(panelSessionProvider);
  auto ask = hooks_.askPassword();
  std::optional<PasswordChange> change = co_await std::move(ask);
  if (!change) co_return;
  try {
    // The new password is the first argument and the old one the second, both as UTF-8.
    co_await session->changeAccountPassword(change->newPassword.toStdString(), change->oldPassword.toStdString());
    notice(l10n::AppLocalizations().passwordChanged());
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
}

}  // namespace tarvolen::account
