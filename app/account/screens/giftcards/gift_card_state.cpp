/*
 * Checks a gift card code with the panel and redeems the checked card, holding the state its page
 * shows meanwhile. The two container functions do the panel calls; bind() installs them as default
 * hooks, and the coroutines reach the session only through those. A successful check fills
 * result_, which the getters turn into texts and redemption requires; editing the code or
 * redeeming it clears the result. After a wait the coroutines touch the page only while alive_ can
 * still be locked.
 */
#include "app/account/screens/giftcards/gift_card_state.h"

#include "app/account/api/panel_error.h"
#include "app/account/api/panel_json.h"
#include "app/account/api/store_endpoints.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/run_failure.h"

namespace tarvolen::account {

namespace {

// Throws when the session has no client, so the endpoints never receive null; the page shows the
// error as a notice.
PanelApiClientPtr giftCardSessionClient(state::ProviderContainer& container) {
  PanelApiClientPtr client = container.notifier(panelSessionProvider)->client();
  if (!client)
    throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                        PanelApiFailureType::notConfigured);
  return client;
}

}  // namespace

QCoro::Task<GiftCardCheck> checkPanelGiftCard(state::ProviderContainer& container, std::string code) {
  co_return co_await checkGiftCard(giftCardSessionClient(container), std::move(code));
}

QCoro::Task<GiftCardRedeemResult> redeemPanelGiftCard(state::ProviderContainer& container, std::string code) {
  auto session = container.notifier(panelSessionProvider);
  GiftCardRedeemResult result = co_await redeemGiftCard(giftCardSessionClient(container), std::move(code));
  // Runs only after a successful redemption. The result is returned after the reload, so the page
  // stays busy until both are done.
  co_await session->refreshPanelSections();
  co_return result;
}

QStringList giftCardPreviewLines(const GiftCardCheck& check) {
  QStringList out;
  for (const auto& entry : check.rewardPreview)
    out << qtText(entry.key()) + QStringLiteral(": ") + QString::fromStdString(textOf(entry.value()));
  return out;
}

QString giftCardTitle(const GiftCardCheck& check) {
  if (!check.name.empty()) return QString::fromStdString(check.name);
  return l10n::AppLocalizations().giftCards();
}

GiftCardPageState::GiftCardPageState(QObject* parent) : QObject(parent), container_(state::qml::stateContainer()) {
  bind();
}

GiftCardPageState::GiftCardPageState(state::ProviderContainer& container, Hooks hooks, QObject* parent)
    : QObject(parent), container_(&container), hooks_(std::move(hooks)) {
  bind();
}

GiftCardPageState::~GiftCardPageState() { *alive_ = false; }

// Hooks passed in are kept. Without a container, check and redeem stay empty and their coroutines
// return at once. The defaults capture the container, not the page, so a running call does not
// depend on the page's lifetime.
void GiftCardPageState::bind() {
  if (!hooks_.notice) hooks_.notice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  state::ProviderContainer* container = container_;
  if (!container) return;
  if (!hooks_.check)
    hooks_.check = [container](std::string code) { return checkPanelGiftCard(*container, std::move(code)); };
  if (!hooks_.redeem)
    hooks_.redeem = [container](std::string code) { return redeemPanelGiftCard(*container, std::move(code)); };
}

void GiftCardPageState::setCode(const QString& code) {
  if (code == code_) return;
  code_ = code;
  emit codeChanged();
  // The result belongs to the previous code, and redemption takes its code from the result, so it
  // must not outlast the edit.
  if (result_) {
    result_.reset();
    emit changed();
  }
}

void GiftCardPageState::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  emit changed();
}

QString GiftCardPageState::resultTitle() const { return result_ ? giftCardTitle(*result_) : QString(); }
QString GiftCardPageState::resultDescription() const {
  return result_ ? QString::fromStdString(result_->description) : QString();
}
QStringList GiftCardPageState::previewLines() const { return result_ ? giftCardPreviewLines(*result_) : QStringList(); }
QString GiftCardPageState::reason() const { return result_ ? QString::fromStdString(result_->reason) : QString(); }

void GiftCardPageState::submit() {
  auto running = checkEnteredGiftCard();
  (void)running;
}

void GiftCardPageState::check() {
  if (busy_) return;
  submit();
}

void GiftCardPageState::redeem() {
  if (!redeemEnabled()) return;
  auto running = redeemCheckedGiftCard();
  (void)running;
}

QCoro::Task<void> GiftCardPageState::checkEnteredGiftCard() {
  const QString code = code_.trimmed();
  // A blank field does nothing. " AB12 " is sent as "AB12" while the field keeps its spaces.
  if (code.isEmpty() || !hooks_.check) co_return;
  // The page holds the only shared_ptr, so lock() succeeds exactly as long as the page exists.
  std::weak_ptr<bool> alive = alive_;
  // The hooks are copied because hooks_ is destroyed with the page, while notice must still work
  // after the wait.
  const auto notice = hooks_.notice;
  const auto check = hooks_.check;
  setBusy(true);
  try {
    GiftCardCheck result = co_await check(code.toStdString());
    if (alive.lock()) {
      result_ = std::move(result);
      emit changed();
    }
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
  if (alive.lock()) setBusy(false);
}

QCoro::Task<void> GiftCardPageState::redeemCheckedGiftCard() {
  if (!result_ || !result_->canRedeem || !hooks_.redeem) co_return;
  std::weak_ptr<bool> alive = alive_;
  const auto notice = hooks_.notice;
  const auto redeem = hooks_.redeem;
  // Redeems the code from the check's answer, not the text in the field.
  const std::string code = result_->code;
  setBusy(true);
  try {
    const GiftCardRedeemResult result = co_await redeem(code);
    // The panel's own message takes precedence over the standard text, and it is shown even if the
    // page has gone.
    notice(result.message.empty() ? l10n::AppLocalizations().redeemSuccess() : QString::fromStdString(result.message));
    if (alive.lock()) {
      result_.reset();
      // Cleared directly, not through setCode, so both signals are sent here: code notifies by
      // codeChanged, the result's properties by changed.
      code_.clear();
      emit codeChanged();
      emit changed();
    }
  } catch (...) {
    notice(state::exceptionText(std::current_exception()));
  }
  if (alive.lock()) setBusy(false);
}

}  // namespace tarvolen::account
