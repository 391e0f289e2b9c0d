#include "app/screens/proxies/providers_page_state.h"

#include <QFile>

#include "app/core_link/actions/action_context.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/node_actions.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/keyed_debouncer.h"
#include "app/ui_kit/format_time_ago.h"
#include "platform/file_picker/file_picker.h"

namespace tarvolen::screens::proxies {

namespace {

const l10n::LocalizedMessages& providersTexts() { return l10n::currentAppLocalizations(); }

QVariantMap itemMap(const ProviderItem& i) {
  return {{QStringLiteral("name"), i.name},         {QStringLiteral("type"), i.type},
          {QStringLiteral("infoLine"), i.infoLine}, {QStringLiteral("hasUsage"), i.hasUsage},
          {QStringLiteral("usage"), i.usage},       {QStringLiteral("usageText"), i.usageText},
          {QStringLiteral("canSync"), i.canSync},   {QStringLiteral("updating"), i.updating}};
}

}  // namespace

std::vector<ProviderItem> providerItems(const std::vector<models::ExternalProvider>& providers, const QString& type,
                                        const std::function<bool(const std::string&)>& updating,
                                        const QDateTime& now) {
  std::vector<ProviderItem> out;
  for (const auto& p : providers) {
    if (QString::fromStdString(p.type) != type) continue;
    ProviderItem item;
    item.name = QString::fromStdString(p.name);
    item.type = type;
    const qint64 ms = p.updateAt.millisecondsSinceEpoch();
    if (ms > 0) {
      item.infoLine = ui_kit::formatTimeAgo(QDateTime::fromMSecsSinceEpoch(ms), now);
      if (p.count != 0) item.infoLine += QStringLiteral("  ·  ") + providersTexts().entriesCount(QString::number(p.count));
    }
    if (auto usage = ui_kit::subscriptionUsage(p.subscriptionInfo)) {
      item.hasUsage = true;
      item.usage = usage->fraction;
      item.usageText = usage->text;
    }
    item.canSync = p.vehicleType == "HTTP";
    item.updating = updating && updating(providerTaskKey(p.name));
    out.push_back(std::move(item));
  }
  return out;
}

ProvidersPageState::ProvidersPageState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  bind();
}

ProvidersPageState::ProvidersPageState(state::ProviderContainer& container, ProviderActions* actions, QObject* parent)
    : QObject(parent), container_(&container), actions_(actions) {
  bind();
}

ProvidersPageState::~ProvidersPageState() { *alive_ = false; }

ProviderActions* ProvidersPageState::actions() {
  if (actions_) return actions_;
  if (!ownActions_ && container_) {
    auto* c = container_;
    ownActions_ = std::make_unique<ProviderActions>(
        *c, clientProviderCalls(), [c] { state::debounceUpdateGroups(*c, state::KeyedDebouncer::instance()); },
        state::serviceHomeDir());
  }
  return ownActions_.get();
}

void ProvidersPageState::showNotice(const QString& text) {
  emit notice(text);
  // The application's overlay shows it; a test's actions listen to the signal alone.
  if (!actions_) state::GlobalAppState::instance().showNotice(text);
}

QString ProvidersPageState::title() const { return providersTexts().providers(); }

void ProvidersPageState::pickAndUpload(const QString& name) {
  const auto provider = providerNamed(name);
  if (!provider || !provider->path) return;
  static platform::DialogFilePicker dialogs;
  platform::FilePicker& picker = picker_ ? *picker_ : dialogs;
  const auto start = picker.downloadsDir();
  const auto picked = picker.pickFile(start.value_or(QString()));
  if (picked) upload(name, QUrl::fromLocalFile(*picked));
}

void ProvidersPageState::bind() {
  if (!container_) return;
  subscriptions_.push_back(container_->listen<models::List<models::ExternalProvider>>(
      state::providersProvider, [this](const auto&, const auto&) { rebuildSoon_.request(); }));
  // The time-ago texts age while the page is open.
  tick_.setInterval(60000);
  connect(&tick_, &QTimer::timeout, this, [this] { rebuild(); });
  tick_.start();
  rebuild();
}

void ProvidersPageState::rebuild() {
  auto& c = *container_;
  const auto providers = c.read(state::providersProvider).items();
  flagSubscriptions_.clear();
  for (const auto& p : providers)
    flagSubscriptions_.push_back(c.listen<bool>(state::isUpdatingProvider(providerTaskKey(p.name)),
                                                [this](const bool&, const bool&) { rebuildSoon_.request(); }));
  const auto updating = [&c](const std::string& key) { return c.read(state::isUpdatingProvider(key)); };
  const QDateTime now = QDateTime::currentDateTime();
  QVariantList sections;
  const std::pair<QString, QString> kinds[] = {{QStringLiteral("Proxy"), providersTexts().proxyProviders()},
                                               {QStringLiteral("Rule"), providersTexts().ruleProviders()}};
  for (const auto& [type, title] : kinds) {
    QVariantList items;
    for (const auto& item : providerItems(providers, type, updating, now)) items << itemMap(item);
    if (items.isEmpty()) continue;
    sections << QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("items"), items}};
  }
  if (sections == sections_) return;
  sections_ = sections;
  emit changed();
}

std::optional<models::ExternalProvider> ProvidersPageState::providerNamed(const QString& name) const {
  if (!container_) return std::nullopt;
  for (const auto& p : container_->read(state::providersProvider))
    if (QString::fromStdString(p.name) == name) return p;
  return std::nullopt;
}

void ProvidersPageState::updateAll() {
  auto* a = actions();
  if (!a || updatingAll_) return;
  updatingAll_ = true;
  emit changed();
  [](ProvidersPageState* me, std::weak_ptr<bool> alive, ProviderActions* a) -> QCoro::Task<void> {
    std::vector<UpdatingMessage> failures;
    QString error;
    try {
      failures = co_await a->updateAllProviders();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    if (auto still = alive.lock(); !still || !*still) co_return;
    me->updatingAll_ = false;
    emit me->changed();
    if (!error.isEmpty()) {
      me->showNotice(error);
    } else if (!failures.empty()) {
      QVariantList rows;
      for (const auto& f : failures)
        rows << QVariantMap{{QStringLiteral("label"), f.label}, {QStringLiteral("message"), f.message}};
      emit me->updateFailures(rows);
    }
    emit me->finished(QStringLiteral("updateAll"));
  }(this, alive_, a);
}

void ProvidersPageState::sync(const QString& name) {
  auto* a = actions();
  const auto provider = providerNamed(name);
  if (!a || !provider) return;
  [](ProvidersPageState* me, std::weak_ptr<bool> alive, ProviderActions* a,
     models::ExternalProvider p) -> QCoro::Task<void> {
    const std::string error = co_await a->syncProvider(p);
    if (auto still = alive.lock(); !still || !*still) co_return;
    if (!error.empty()) emit me->syncFailed(QString::fromStdString(error));
    emit me->finished(QStringLiteral("sync"));
  }(this, alive_, a, *provider);
}

void ProvidersPageState::upload(const QString& name, const QUrl& file) {
  auto* a = actions();
  const auto provider = providerNamed(name);
  if (!a || !provider || file.isEmpty() || !provider->path) return;
  QFile f(file.isLocalFile() ? file.toLocalFile() : file.toString());
  if (!f.open(QIODevice::ReadOnly)) {
    showNotice(f.errorString());
    return;
  }
  QByteArray bytes = f.readAll();
  [](ProvidersPageState* me, std::weak_ptr<bool> alive, ProviderActions* a, models::ExternalProvider p,
     QByteArray bytes) -> QCoro::Task<void> {
    std::string error;
    try {
      error = co_await a->sideLoadProvider(p, std::move(bytes));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (auto still = alive.lock(); !still || !*still) co_return;
    if (!error.empty()) me->showNotice(QString::fromStdString(error));
    emit me->finished(QStringLiteral("upload"));
  }(this, alive_, a, *provider, std::move(bytes));
}

}  // namespace tarvolen::screens::proxies
