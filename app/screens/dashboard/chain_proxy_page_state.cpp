/*
 * Backs a page that lists saved proxy chains and the form that adds or edits one. The page reads
 * the stored settings anew for each value and sends its changes through runChainProxyChange(),
 * which lets one run at a time and reports the result. The form works on its own copies of the
 * fields: setEditId() fills them, and submit() checks them and hands a finished profile to save_.
 * Both objects share an alive_ flag with their coroutines, which test it after waiting and before
 * touching members again.
 */
#include "app/screens/dashboard/chain_proxy_page_state.h"

#include <exception>

#include "app/account/panel_providers.h"
#include "app/core_link/actions/chain_proxy_actions.h"
#include "app/core_link/core_failure.h"
#include "app/l10n/app_localizations.h"
#include "app/models/proxy_selection.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::screens::dashboard {

using models::ChainProxyProfile;
using models::ChainProxyProps;

namespace {

Notice appNotice() {
  return [](const QString& text) { state::GlobalAppState::instance().showNotice(text); };
}

// Any type other than "http", an empty one included, counts as "socks5", so the form and the rows
// show one of two names.
QString typeName(const ChainProxyProps& p) {
  return p.type == "http" ? QStringLiteral("http") : QStringLiteral("socks5");
}

std::optional<ChainProxyProfile> findProfile(const models::NetworkProps& s, const std::string& id) {
  for (const auto& p : s.chainProxyProfiles)
    if (p.id == id) return p;
  return std::nullopt;
}

}  // namespace

ChainProxyPageState::ChainProxyPageState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()), notice_(appNotice()) {
  bind();
}

ChainProxyPageState::ChainProxyPageState(state::ProviderContainer& container, Notice notice, QObject* parent)
    : QObject(parent), container_(&container), notice_(std::move(notice)) {
  bind();
}

ChainProxyPageState::~ChainProxyPageState() { *alive_ = false; }

void ChainProxyPageState::bind() {
  // Without a container nothing is listened to, and the getters fall back to default settings and
  // an empty service name.
  if (!container_) return;
  auto again = [this](const auto&, const auto&) { changedSoon_.request(); };
  subscriptions_.push_back(container_->listen<models::NetworkProps>(state::networkSettingProvider, again));
  subscriptions_.push_back(container_->listen<account::ServiceConfig>(account::serviceConfigProvider, again));
}

models::NetworkProps ChainProxyPageState::settings() const {
  return container_ ? models::normalizeChainProxySettings(container_->read(state::networkSettingProvider))
                    : models::NetworkProps{};
}

bool ChainProxyPageState::chainEnabled() const { return settings().chainProxy.enabled; }

QString ChainProxyPageState::serviceName() const {
  return container_ ? QString::fromStdString(container_->read(account::serviceConfigProvider).appName) : QString();
}

QVariantList ChainProxyPageState::rows() const {
  const l10n::AppLocalizations m;
  const models::NetworkProps s = settings();
  QVariantList out;
  for (const auto& p : s.chainProxyProfiles) {
    const bool selected = s.selectedChainProxyId && *s.selectedChainProxyId == p.id;
    const QString hostPort = QString::fromStdString(state::hostPortText(p));
    const QString name = QString::fromStdString(p.name).trimmed();
    QVariantMap row;
    row[QStringLiteral("id")] = QString::fromStdString(p.id);
    // A name of spaces only is empty after trimming, so the host and port stand in as the title.
    row[QStringLiteral("title")] = name.isEmpty() ? hostPort : name;
    row[QStringLiteral("subtitle")] = typeName(p.proxy).toUpper() + QStringLiteral(" · ") + hostPort;
    row[QStringLiteral("selected")] = selected;
    // The selected chain still reads as not enabled while the chain switch is off.
    row[QStringLiteral("status")] = selected ? (s.chainProxy.enabled ? m.enabled() : m.notEnabled()) : QString();
    out.push_back(row);
  }
  return out;
}

QCoro::Task<void> ChainProxyPageState::runChainProxyChange(std::function<QCoro::Task<void>()> action) {
  // A change asked for while another runs is dropped, not queued.
  if (busy_) co_return;
  // The page can be destroyed during the wait, so the coroutine holds its own reference to the
  // flag. The action is a by-value parameter for a like reason: its captures must last until it
  // finishes.
  auto alive = alive_;
  busy_ = true;
  emit changed();
  Notice notice = notice_;
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    // The exception is kept rather than reported here, so that success and failure both pass the
    // alive test and both clear busy_.
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (notice) notice(failure ? corelink::errorText(failure) : l10n::AppLocalizations().chainProxyApplied());
  busy_ = false;
  emit changed();
}

QCoro::Task<void> ChainProxyPageState::toggleChainProxy(bool enabled) {
  if (!container_) co_return;
  const ChainProxyProps stored = container_->read(state::networkSettingProvider).chainProxy;
  // Only switching on needs a valid chain; switching off goes through whatever is stored. A
  // refusal ends here, before busy_ is set.
  if (enabled && !models::isChainProxyValid(stored)) {
    if (notice_) notice_(l10n::AppLocalizations().chainProxySelectHint());
    co_return;
  }
  auto& actions = state::chainProxyActions(*container_);
  const ChainProxyProps next = stored.copyWith(&ChainProxyProps::enabled, enabled);
  std::function<QCoro::Task<void>()> change = [&actions, next]() { return actions.updateChainProxy(next); };
  co_await runChainProxyChange(std::move(change));
}

void ChainProxyPageState::select(const QString& id) {
  if (!container_) return;
  auto& actions = state::chainProxyActions(*container_);
  // The id is copied into the action, since the caller's QString need not outlast this call while
  // the change may still be running.
  auto run = runChainProxyChange([&actions, id = id.toStdString()]() { return actions.selectChainProxy(id); });
}

void ChainProxyPageState::remove(const QString& id) {
  if (!container_) return;
  auto& actions = state::chainProxyActions(*container_);
  auto run = runChainProxyChange([&actions, id = id.toStdString()]() { return actions.removeChainProxy(id); });
}

void ChainProxyPageState::toggle(bool enabled) { auto run = toggleChainProxy(enabled); }

void ChainProxyPageState::openEditor(const QString& id) {
  if (busy_) return;
  emit editorRequested(id);
}

void ChainProxyPageState::editorClosed(bool saved) {
  // A dialog closed without saving gives no notice. Failed saves are shown by the form itself, in
  // errorText.
  if (saved && notice_) notice_(l10n::AppLocalizations().chainProxySaved());
}

ChainProxyFormState::ChainProxyFormState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()) {
  // The callback captures the container pointer and not the form, so a save under way does not
  // depend on the form's lifetime.
  if (container_)
    save_ = [c = container_](ChainProxyProfile p) { return state::chainProxyActions(*c).saveChainProxyProfile(p); };
  fill(std::nullopt);
}

ChainProxyFormState::ChainProxyFormState(state::ProviderContainer& container, Save save, QObject* parent)
    : QObject(parent), container_(&container), save_(std::move(save)) {
  fill(std::nullopt);
}

ChainProxyFormState::~ChainProxyFormState() { *alive_ = false; }

void ChainProxyFormState::setEditId(const QString& id) {
  // Each call refills the form and discards what was typed, even for the same id. An id that
  // matches no saved chain gives a blank form with adding() true, although editId() still returns
  // that id.
  editId_ = id;
  std::optional<ChainProxyProfile> profile;
  if (!id.isEmpty() && container_)
    profile = findProfile(models::normalizeChainProxySettings(container_->read(state::networkSettingProvider)),
                          id.toStdString());
  fill(profile);
}

void ChainProxyFormState::fill(const std::optional<ChainProxyProfile>& profile) {
  editing_ = profile.has_value();
  const ChainProxyProps proxy = profile ? profile->proxy : ChainProxyProps{};
  // An edited chain keeps its id, so that the save refers to the same entry; a blank form gets a
  // new id at each fill.
  entryId_ = profile ? QString::fromStdString(profile->id) : QString::fromStdString(state::newChainProxyId());
  type_ = typeName(proxy);
  name_ = profile ? QString::fromStdString(profile->name) : QString();
  server_ = QString::fromStdString(proxy.server);
  // Port 0 stands for "not set" and shows as an empty field; 1080 shows as "1080".
  port_ = proxy.port == 0 ? QString() : QString::number(proxy.port);
  username_ = QString::fromStdString(proxy.username);
  password_ = QString::fromStdString(proxy.password);
  errorText_.clear();
  emit changed();
}

QString ChainProxyFormState::validate() const {
  const QString invalid = l10n::AppLocalizations().chainProxyInvalid();
  if (server_.trimmed().isEmpty()) return invalid;
  const QString port = port_.trimmed();
  // Refuses signs, which toInt() would accept: "+80" stops here. An empty port passes this loop
  // and fails in toInt() below, while "70000" converts but is out of range.
  for (QChar c : port)
    if (!c.isDigit()) return invalid;
  bool ok = false;
  const int value = port.toInt(&ok);
  if (!ok || value < 1 || value > 65535) return invalid;
  return {};
}

void ChainProxyFormState::submit() { auto run = submitChainProxyForm(); }

QCoro::Task<void> ChainProxyFormState::submitChainProxyForm() {
  if (busy_) co_return;
  if (const QString refusal = validate(); !refusal.isEmpty()) {
    errorText_ = refusal;
    emit changed();
    co_return;
  }
  auto alive = alive_;
  busy_ = true;
  errorText_.clear();
  emit changed();
  // The profile is built before the wait, so typing during the save does not change what is saved.
  // validate() has already passed, so the port converts.
  ChainProxyProfile profile;
  profile.id = entryId_.toStdString();
  profile.name = name_.trimmed().toStdString();
  // The form has no field for this flag, so a profile leaves here with it off, for edited chains
  // too.
  profile.proxy.enabled = false;
  profile.proxy.type = type_ == QLatin1String("http") ? "http" : "socks5";
  profile.proxy.server = server_.trimmed().toStdString();
  profile.proxy.port = port_.trimmed().toInt();
  profile.proxy.username = username_.trimmed().toStdString();
  // The password is the one text field left untrimmed, as spaces at its ends may belong to it.
  profile.proxy.password = password_.toStdString();
  std::exception_ptr failure;
  try {
    if (save_) co_await save_(profile);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // After a failure the fields keep their contents, so the user can correct them and submit again.
  if (failure) errorText_ = corelink::errorText(failure);
  busy_ = false;
  emit changed();
  // Comes last, when busy_ is already false, so a handler that closes the dialog finds the form
  // idle.
  if (!failure) emit saved();
}

}  // namespace tarvolen::screens::dashboard
