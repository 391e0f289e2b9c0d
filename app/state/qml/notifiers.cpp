/*
 * Turns calls from QML into changes of provider states. Names and variants are converted to typed
 * values first, then applied to the notifier found through the state container; input that does
 * not fit is answered with false. Settings go through a table from provider name to writer
 * function, and a writer changes one field in a copy of the state before storing the whole copy.
 * updateGroups is the one operation that waits: it starts a task, returns at once and reports its
 * end through `finished`.
 */
#include "app/state/qml/notifiers.h"

#include <map>

#include <QDebug>
#include <QJSEngine>
#include <QPointer>

#include "app/state/global/global_app_state.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/field_path.h"
#include "app/state/qml/state_scope.h"
#include "app/state/qml/variant_form.h"

namespace tarvolen::state::qml {
namespace {

// The result is null while there is no container, so callers test it before use; the warning is
// already logged by then.
ProviderContainer* containerFor(const char* operation) {
  ProviderContainer* c = stateContainer();
  if (!c) qWarning() << "Notifiers." << operation << ": no state container yet";
  return c;
}

// Stores `value` at `path` of one settings state; false when the value does not fit.
template <class P>
bool updateAt(ProviderContainer& c, const P& provider, const QStringList& path, const QVariant& value) {
  // The path is written into a copy, so a write that fails leaves the notifier's state untouched.
  // The updater ignores the state it is given and returns that copy.
  auto n = c.notifier(provider);
  auto next = n->state();
  if (!writeFieldPath(next, path, value)) return false;
  n->updateStateIfChanged([&](const auto&) { return next; });
  return true;
}

using SettingWriter = bool (*)(ProviderContainer&, const QStringList&, const QVariant&);
// Taking the provider as a template argument gives each one its own function with the same
// signature, so the table can hold plain function pointers. It works only for provider objects
// with static storage.
template <const auto& Provider>
bool writeSetting(ProviderContainer& c, const QStringList& path, const QVariant& value) {
  return updateAt(c, Provider, path, value);
}

// The switch that opens the controller also gives it a secret when it has none.
bool writePatchConfig(ProviderContainer& c, const QStringList& path, const QVariant& value) {
  auto n = c.notifier(patchVexloConfigProvider);
  auto next = n->state();
  if (!writeFieldPath(next, path, value)) return false;
  // The secret is added to the same copy before it is stored, so listeners get the switch and the
  // secret as one change.
  next = withControllerSecret(std::move(next));
  n->updateStateIfChanged([&](const auto&) { return next; });
  return true;
}

// The settings states a settings item may change.
const std::map<QString, SettingWriter>& settingWriters() {
  // This table is also the list of what is allowed: updateSetting refuses a provider that is not
  // in it, even if it exists. The keys are the exact strings QML passes.
  static const std::map<QString, SettingWriter> writers{
      {QStringLiteral("appSettingProvider"), &writeSetting<appSettingProvider>},
      {QStringLiteral("patchVexloConfigProvider"), &writePatchConfig},
      {QStringLiteral("networkSettingProvider"), &writeSetting<networkSettingProvider>},
      {QStringLiteral("vpnSettingProvider"), &writeSetting<vpnSettingProvider>},
      {QStringLiteral("windowSettingProvider"), &writeSetting<windowSettingProvider>},
      {QStringLiteral("themeSettingProvider"), &writeSetting<themeSettingProvider>},
      {QStringLiteral("proxiesStyleSettingProvider"), &writeSetting<proxiesStyleSettingProvider>},
      {QStringLiteral("overrideDnsProvider"), &writeSetting<overrideDnsProvider>},
      {QStringLiteral("excludeSSIDsProvider"), &writeSetting<excludeSSIDsProvider>},
  };
  return writers;
}

}  // namespace

Notifiers& Notifiers::instance() {
  static Notifiers* one = new Notifiers();  // lives as long as the process: engines never own it
  return *one;
}

// The QML engine calls this factory for the singleton. Without the explicit C++ ownership an
// engine would delete the object with itself, leaving instance() and other engines with a dangling
// pointer.
Notifiers* Notifiers::create(QQmlEngine*, QJSEngine*) {
  Notifiers* n = &instance();
  QJSEngine::setObjectOwnership(n, QJSEngine::CppOwnership);
  return n;
}

bool Notifiers::setCurrentPageLabel(const QString& label) {
  auto page = fromVariant<models::PageLabel>(label);
  if (!page) {
    qWarning().noquote() << "Notifiers.setCurrentPageLabel: no page label" << label;
    return false;
  }
  ProviderContainer* c = containerFor("setCurrentPageLabel");
  if (!c) return false;
  c->notifier(currentPageLabelProvider)->setState(*page);
  return true;
}

bool Notifiers::setQuery(const QString& tag, const QString& text) {
  auto t = fromVariant<models::QueryTag>(tag);
  // The container is looked up only when the tag was understood, so a non-null `c` also guarantees
  // that `*t` holds a value. An unknown tag returns false without a log line.
  ProviderContainer* c = t ? containerFor("setQuery") : nullptr;
  if (!c) return false;
  c->notifier(queryProvider(*t))->setState(text.toStdString());
  return true;
}

void Notifiers::setCurrentGroupName(const QString& name) {
  if (ProviderContainer* c = containerFor("setCurrentGroupName"))
    c->notifier(proxiesActionProvider)->setCurrentGroupName(name.toStdString());
}

bool Notifiers::updateSetting(const QString& provider, const QString& path, const QVariant& value) {
  const auto& writers = settingWriters();
  auto it = writers.find(provider);
  if (it == writers.end()) {
    qWarning().noquote() << "Notifiers.updateSetting: not a settings state:" << provider;
    return false;
  }
  ProviderContainer* c = containerFor("updateSetting");
  if (!c) return false;
  // The path "dns.enable" reaches the writer as [dns, enable]. One false covers both an unknown
  // field and a value of the wrong kind, hence the wording of the warning; writing an equal value
  // still returns true.
  if (!it->second(*c, splitFieldPath(path), value)) {
    qWarning().noquote() << "Notifiers.updateSetting:" << provider << "has no field" << path << "taking" << value;
    return false;
  }
  return true;
}

void Notifiers::updateGroups() {
  ProviderContainer* c = containerFor("updateGroups");
  // `finished` is emitted only for a task that was started, so nothing follows a return from here.
  if (!c) return;
  auto proxies = c->notifier(proxiesActionProvider);
  ErrorReport report;
  report.trace = QStringLiteral("in Notifiers.updateGroups");
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would stay in the closure, which is gone once updateGroups returns and the task
  // is still suspended.
  auto run = [](std::shared_ptr<ProxiesActionNotifier> n, ErrorReport r) -> QCoro::Task<void> {
    std::function<QCoro::Task<void>()> body = [n]() -> QCoro::Task<void> { co_await n->updateGroups(true); };
    const bool ok = co_await GlobalAppState::instance().runWithErrorReport(std::move(body), std::move(r));
    emit Notifiers::instance().finished(QStringLiteral("updateGroups"), ok);
  };
  // Dropping the handle does not cancel the task; a QCoro task runs on to its end by itself.
  auto task = run(std::move(proxies), std::move(report));
  (void)task;
}

}  // namespace tarvolen::state::qml
