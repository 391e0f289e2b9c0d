/*
 * Holds the sign-in form's fields, mode and errors, and runs its requests. The gate supplies the
 * inputs, above all the guest configuration, which decides which fields count: domain list, e-mail
 * code, invite code. A request checks its guards, copies what it needs from the page, sets its own
 * busy flag and then waits. The page can be destroyed during the wait, so afterwards members are
 * touched only while the shared alive flag is true, whereas the container and the copied notice
 * function remain in use.
 */
#include "app/account/shell/sign_in_page_state.h"

#include <algorithm>

#include <QRegularExpression>

#include "app/account/api/panel_endpoints.h"
#include "app/account/api/panel_error.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/account/session/panel_sync.h"
#include "app/account/views/account_links.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::account {

namespace {
constexpr const char* kServiceCenterPage = "qrc:/qt/qml/Tarvolen/Account/Shell/ServiceCenterPage.qml";
}

// Requires one "@", no white space and a dot inside the domain part: a domain of "b" fails, "b.c"
// passes. It checks the shape only, not whether the mailbox exists.
bool isValidPanelEmail(const QString& email) {
  static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
  return pattern.match(email).hasMatch();
}

PanelSignInPageState::PanelSignInPageState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
}

PanelSignInPageState::PanelSignInPageState(state::ProviderContainer& container, Hooks hooks, QObject* parent)
    : QObject(parent), container_(&container), hooks_(std::move(hooks)) {}

// The typed texts go with the page.
PanelSignInPageState::~PanelSignInPageState() {
  *alive_ = false;
  clearSecrets();
  email_.clear();
}

// The old gate is disconnected before the new one is followed, so a replaced gate can no longer
// change the inputs. A null or foreign object leaves the last inputs in place.
void PanelSignInPageState::setGate(QObject* gate) {
  if (gate_ == gate) return;
  if (gateConnection_) disconnect(gateConnection_);
  gate_ = gate;
  if (auto* g = qobject_cast<AuthGateState*>(gate))
    gateConnection_ = connect(g, &AuthGateState::changed, this, [this] { pullGateInputs(); });
  pullGateInputs();
}

void PanelSignInPageState::pullGateInputs() {
  // In the gate's other views the decision is ignored and the previous inputs stay.
  if (auto* g = qobject_cast<AuthGateState*>(gate_.data()))
    if (g->decision().view == GateView::signIn) setInputs(g->decision().signIn);
}

void PanelSignInPageState::setInputs(SignInInputs inputs) {
  inputs_ = std::move(inputs);
  const auto& domains = inputs_.guestConfig.emailWhitelistSuffixes;
  if (!domains.empty()) {
    // A domain the user picked survives a new configuration as long as it is still listed;
    // otherwise the first entry is taken. With an empty list the old choice stays but has no
    // effect, as usesEmailDomainList() is then false.
    const bool kept = selectedEmailDomain_ && std::find(domains.begin(), domains.end(),
                                                        selectedEmailDomain_->toStdString()) != domains.end();
    if (!kept) selectedEmailDomain_ = QString::fromStdString(domains.front());
  }
  emit inputsChanged();
  emit changed();
}

// These names are the ones switchMode() accepts, so a value read here can be passed back.
QString PanelSignInPageState::modeName() const {
  switch (mode_) {
    case AuthMode::registration: return QStringLiteral("register");
    case AuthMode::reset: return QStringLiteral("reset");
    case AuthMode::login: break;
  }
  return QStringLiteral("login");
}

void PanelSignInPageState::setEmail(const QString& v) {
  // Returning early on an equal value keeps a two-way bound text field from signalling in circles;
  // the other field setters do the same.
  if (v == email_) return;
  email_ = v;
  emit fieldsChanged();
}
void PanelSignInPageState::setPassword(const QString& v) {
  if (v == password_) return;
  password_ = v;
  emit fieldsChanged();
}
void PanelSignInPageState::setConfirmation(const QString& v) {
  if (v == confirmation_) return;
  confirmation_ = v;
  emit fieldsChanged();
}
void PanelSignInPageState::setEmailCode(const QString& v) {
  if (v == emailCode_) return;
  emailCode_ = v;
  emit fieldsChanged();
}
void PanelSignInPageState::setInviteCode(const QString& v) {
  if (v == inviteCode_) return;
  inviteCode_ = v;
  emit fieldsChanged();
}

void PanelSignInPageState::setSelectedEmailDomain(const QString& v) {
  // An empty value is ignored, so the choice can be replaced here but not removed.
  if (v.isEmpty() || (selectedEmailDomain_ && *selectedEmailDomain_ == v)) return;
  selectedEmailDomain_ = v;
  emit changed();
}

QStringList PanelSignInPageState::emailDomains() const {
  QStringList out;
  for (const auto& d : inputs_.guestConfig.emailWhitelistSuffixes) out << QString::fromStdString(d);
  return out;
}

bool PanelSignInPageState::usesEmailDomainList() const {
  return mode_ == AuthMode::registration && !inputs_.guestConfig.emailWhitelistSuffixes.empty();
}

// Registration and reset each have their own captcha switch; login has none and stays in the form.
bool PanelSignInPageState::needsWebFlow() const {
  switch (mode_) {
    case AuthMode::registration: return inputs_.guestConfig.captcha;
    case AuthMode::reset: return inputs_.guestConfig.resetCaptcha;
    case AuthMode::login: break;
  }
  return false;
}

bool PanelSignInPageState::showsEmailCode() const {
  return mode_ == AuthMode::reset || (mode_ == AuthMode::registration && inputs_.guestConfig.emailVerify);
}

// The address that is checked and sent. While registering with a domain list the field holds only
// the part before the "@": " ann " with "x.org" selected is trimmed, then joined with "@" and the
// domain. A full address typed there would get a second "@" and fail the check.
QString PanelSignInPageState::effectiveEmail(std::optional<QString> value) const {
  QString text = value.value_or(email_).trimmed();
  if (usesEmailDomainList() && selectedEmailDomain_ && !selectedEmailDomain_->isEmpty())
    text += QLatin1Char('@') + *selectedEmailDomain_;
  return text;
}

// An empty result means valid.
QString PanelSignInPageState::checkEmail(const QString& text) const {
  return isValidPanelEmail(effectiveEmail(text)) ? QString() : l10n::AppLocalizations().emailRequired();
}

// Old errors are cleared first, because a check writes only on failure. The checks do not stop at
// the first problem, so the user sees every wrong field at once.
bool PanelSignInPageState::validate() {
  const l10n::AppLocalizations m;
  clearErrors();
  emailError_ = checkEmail(email_);
  if (showsEmailCode() && emailCode_.trimmed().isEmpty()) emailCodeError_ = m.fieldRequired();
  // Counted on the text as typed, in every mode.
  if (password_.size() < 8) passwordError_ = m.passwordAtLeastEight();
  // Confirmation and invite code exist only while registering; in the other modes they cannot
  // block the form.
  if (mode_ == AuthMode::registration) {
    if (confirmation_ != password_) confirmationError_ = m.passwordsDoNotMatch();
    if (inputs_.guestConfig.inviteForce && inviteCode_.trimmed().isEmpty()) inviteCodeError_ = m.fieldRequired();
  }
  emit changed();
  return emailError_.isEmpty() && emailCodeError_.isEmpty() && passwordError_.isEmpty() &&
         confirmationError_.isEmpty() && inviteCodeError_.isEmpty();
}

void PanelSignInPageState::clearErrors() {
  emailError_.clear();
  emailCodeError_.clear();
  passwordError_.clear();
  confirmationError_.clear();
  inviteCodeError_.clear();
}

void PanelSignInPageState::clearSecrets() {
  password_.clear();
  confirmation_.clear();
  emailCode_.clear();
  inviteCode_.clear();
}

// An unknown name changes nothing.
void PanelSignInPageState::switchMode(const QString& mode) {
  if (mode == QLatin1String("login")) switchMode(AuthMode::login);
  else if (mode == QLatin1String("register")) switchMode(AuthMode::registration);
  else if (mode == QLatin1String("reset")) switchMode(AuthMode::reset);
}

void PanelSignInPageState::switchMode(AuthMode target) {
  if (target == mode_) return;
  // Must be read before mode_ changes, because effectiveEmail() depends on the mode. Leaving
  // registration with "ann" and the domain "x.org" thus carries the joined address over to the
  // login field.
  const QString taken = effectiveEmail();
  // Passwords and codes do not move between modes; only the e-mail does.
  clearSecrets();
  clearErrors();
  mode_ = target;
  passwordObscured_ = true;
  confirmObscured_ = true;
  // Already answers for the new mode, since mode_ was set above.
  if (usesEmailDomainList()) {
    const auto at = taken.indexOf(QLatin1Char('@'));
    // Without an "@" there is no domain to split off, and the text stays in the field as it was.
    if (at >= 0) {
      const QString domain = taken.mid(at + 1).toLower();
      const auto& domains = inputs_.guestConfig.emailWhitelistSuffixes;
      // A listed domain is moved into the selection and only the part before the "@" is kept. The
      // search uses the lower-case form, so "X.org" finds an entry "x.org".
      if (std::find(domains.begin(), domains.end(), domain.toStdString()) != domains.end()) {
        selectedEmailDomain_ = domain;
        email_ = taken.left(at);
      } else {
        // A domain outside the list cannot be expressed in this form, so the field starts empty.
        email_.clear();
      }
    }
  } else {
    email_ = taken;
  }
  emit fieldsChanged();
  emit changed();
}

void PanelSignInPageState::togglePasswordObscured() {
  passwordObscured_ = !passwordObscured_;
  emit changed();
}

void PanelSignInPageState::toggleConfirmObscured() {
  confirmObscured_ = !confirmObscured_;
  emit changed();
}

// The returned function holds no pointer to the page, so a request can still report its outcome
// after the page is destroyed.
std::function<void(QString)> PanelSignInPageState::noticeSink() const {
  if (hooks_.notice) return hooks_.notice;
  return [](QString text) { state::GlobalAppState::instance().showNotice(text); };
}

void PanelSignInPageState::submit() {
  // The request runs on by itself; its failures end in a notice inside submitNow(), so there is no
  // result to collect here.
  auto running = submitNow();
  (void)running;
}
void PanelSignInPageState::sendCode() {
  auto running = sendCodeNow();
  (void)running;
}
void PanelSignInPageState::retry() {
  // The page is passed as an argument and not captured: arguments are copied into the coroutine,
  // while captures would be destroyed with the temporary lambda at the end of this statement. The
  // catch is needed because retryNow() throws its failure on.
  auto running = [](PanelSignInPageState* self) -> QCoro::Task<void> {
    // The page shows nothing for a failed retry: the gate's next state does.
    try {
      co_await self->retryNow();
    } catch (...) {
    }
  }(this);
  (void)running;
}
void PanelSignInPageState::continueInServiceCenter() {
  auto running = continueNow();
  (void)running;
}

void PanelSignInPageState::openTermsOfService() {
  if (tosUrl().isEmpty()) return;
  auto running = openExternalLink(tosUrl());
  (void)running;
}

QCoro::Task<void> PanelSignInPageState::submitNow() {
  // The submitting flag makes a second press do nothing while a request is under way.
  if (isUnavailable() || submitting_ || !container_) co_return;
  if (!validate()) co_return;
  submitting_ = true;
  emit changed();
  const auto alive = alive_;
  // Notices still show once the page has gone; the page's own state does not change then.
  const auto notice = noticeSink();
  // Bound before the wait, so that the steps after it do not go through the page to find the
  // container.
  auto& container = *container_;
  // Mode and texts are copied because the user can switch modes or type on while the request runs;
  // the code below must act on what was submitted.
  const AuthMode mode = mode_;
  const QString email = effectiveEmail();
  // Passwords go as typed; the codes trimmed.
  const std::string password = password_.toStdString();
  const std::string code = emailCode_.trimmed().toStdString();
  const std::string invite = inviteCode_.trimmed().toStdString();
  try {
    auto session = container.notifier(panelSessionProvider);
    switch (mode) {
      case AuthMode::login:
        co_await session->signInToPanel(email.toStdString(), password);
        break;
      case AuthMode::registration:
        co_await session->signUpToPanel(email.toStdString(), password, code, invite);
        break;
      case AuthMode::reset: {
        // A reset goes directly through the API client, not through a session operation, so a
        // missing client has to be handled here. The exception takes the same path to the notice
        // as a failed request.
        PanelApiClientPtr client = session->client();
        if (!client)
          throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                              PanelApiFailureType::notConfigured);
        co_await panelResetPassword(client, email.toStdString(), code, password);
        break;
      }
    }
    // Tests the copy: mode_ may differ by now.
    if (mode == AuthMode::reset) {
      if (*alive) {
        notice(l10n::AppLocalizations().passwordResetSuccess());
        // Straight to login: the e-mail, the domain and the eye buttons stay.
        mode_ = AuthMode::login;
        password_.clear();
        confirmation_.clear();
        emailCode_.clear();
        clearErrors();
        emit fieldsChanged();
      }
    } else {
      // Deliberately independent of the alive flag: these steps use only the container and still
      // run if the page was removed once the session signed in. The page label is set before the
      // follow-up sync starts.
      container.notifier(state::currentPageLabelProvider)->setState(models::PageLabel::dashboard);
      const PostAuthSync sync = container.read(postAuthSyncProvider);
      if (sync.run) sync.run();
    }
  } catch (...) {
    notice(panelErrorText(std::current_exception()));
  }
  // Reached after success and failure alike, so the form cannot stay locked.
  if (*alive) {
    submitting_ = false;
    emit changed();
  }
}

QCoro::Task<void> PanelSignInPageState::sendCodeNow() {
  if (isUnavailable() || sendingCode_ || !container_) co_return;
  emailError_ = checkEmail(email_);
  // A bad address runs the whole validation, so errors of the other fields appear with it. With a
  // good address the other fields are not examined, and a code can be requested before a password
  // is typed.
  if (!emailError_.isEmpty()) {
    validate();
    co_return;
  }
  emailError_.clear();
  sendingCode_ = true;
  emit changed();
  const auto alive = alive_;
  const auto notice = noticeSink();
  // Taken before the wait, domain included, so later typing does not affect this request.
  const std::string email = effectiveEmail().toStdString();
  try {
    PanelApiClientPtr client = container_->notifier(panelSessionProvider)->client();
    if (!client)
      throw PanelApiError("Backend API host is not configured", std::nullopt, std::nullopt,
                          PanelApiFailureType::notConfigured);
    co_await sendEmailCode(client, email);
    notice(l10n::AppLocalizations().verificationCodeSent());
  } catch (...) {
    notice(panelErrorText(std::current_exception()));
  }
  if (*alive) {
    sendingCode_ = false;
    emit changed();
  }
}

QCoro::Task<void> PanelSignInPageState::retryNow() {
  // Runs only when the gate's inputs offer a retry.
  if (!inputs_.retry || retrying_ || !container_) co_return;
  retrying_ = true;
  emit changed();
  const auto alive = alive_;
  // The failure is stored and rethrown at the end, so the busy flag is released first and the
  // caller still learns of it.
  std::exception_ptr failure;
  // Copied so that the function object outlives the page while its task is running.
  const auto retry = hooks_.retry;
  auto& container = *container_;
  try {
    if (retry) co_await retry();
    else co_await reloadPanelSessionWithConfig(container);
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    retrying_ = false;
    emit changed();
  }
  if (failure) std::rethrow_exception(failure);
}

// The first non-empty address wins: the guest configuration's app address, then the configured web
// address, then the API address. Without a container and an app address the result is empty.
QString PanelSignInPageState::serviceCenterBase() const {
  if (!inputs_.guestConfig.appUrl.empty()) return QString::fromStdString(inputs_.guestConfig.appUrl);
  if (!container_) return {};
  const ServiceConfig config = container_->read(serviceConfigProvider);
  return QString::fromStdString(config.webBaseUrl.empty() ? config.apiBaseUrl : config.webBaseUrl);
}

// Trailing slashes are removed so that the route joins with exactly one: in reset mode a base
// ending in "/app//" becomes "/app/#/forget".
QString PanelSignInPageState::serviceCenterUrl() const {
  QString base = serviceCenterBase();
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  switch (mode_) {
    case AuthMode::registration: return base + QStringLiteral("/#/register");
    case AuthMode::reset: return base + QStringLiteral("/#/forget");
    case AuthMode::login: break;
  }
  return base + QStringLiteral("/#/login");
}

QCoro::Task<void> PanelSignInPageState::continueNow() {
  if (isUnavailable() || !container_) co_return;
  // Held across the wait, because the invalidation at the end must work even if this page has gone
  // by then.
  auto& container = *container_;
  // Both addresses are computed up front, so they belong to the same mode and configuration. The
  // base is passed along with the start address because the service center derives the panel's own
  // origin from it.
  const QString url = serviceCenterUrl();
  const QString base = serviceCenterBase();
  if (const auto open = hooks_.openServiceCenter) {
    co_await open(url, base);
  } else {
    const QVariantMap properties{{QStringLiteral("url"), url}, {QStringLiteral("baseUrl"), base},
                                 {QStringLiteral("title"), l10n::AppLocalizations().serviceCenter()}};
    const QVariantMap route{{QStringLiteral("content"), QUrl(QString::fromLatin1(kServiceCenterPage))},
                            {QStringLiteral("contentProperties"), properties},
                            {QStringLiteral("mobileRoute"), false}};
    co_await ui_kit::openRoute(ui_kit::uiKitView(QStringLiteral("PageRoute")), route);
  }
  // The session is built again: a sign-in made in the service center is read anew.
  container.invalidate(panelSessionProvider);
}

}  // namespace tarvolen::account
