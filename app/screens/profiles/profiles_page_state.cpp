#include "app/screens/profiles/profiles_page_state.h"

#include <algorithm>

#include <QDateTime>

#include "app/l10n/app_localizations.h"
#include "app/l10n/messages.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/profile_menu.h"
#include "app/screens/profiles/profiles_page_actions.h"
#include "app/state/providers/families.h"
#include "app/state/providers/navigation.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/format_time_ago.h"

namespace tarvolen::screens::profiles {

namespace {

constexpr std::chrono::milliseconds kTimeAgoPeriod{60'000};

const l10n::LocalizedMessages& pageTexts() { return l10n::currentAppLocalizations(); }

// Runs a task started from a control, its failure reported as unhandled (the actions report their own).
template <class Make>
void launch(Make make) {
  [](Make make) -> QCoro::Task<void> {
    try {
      co_await make();
    } catch (...) {
      state::reportUnhandledError(std::current_exception());
    }
  }(std::move(make));
}

}  // namespace

// Cards.

void ProfileCardModel::setCards(std::vector<ProfileCard> cards) {
  const bool sameIds = cards.size() == cards_.size() &&
                       std::equal(cards.begin(), cards.end(), cards_.begin(),
                                  [](const ProfileCard& a, const ProfileCard& b) { return a.id == b.id; });
  if (!sameIds) {
    const bool countChange = cards.size() != cards_.size();
    beginResetModel();
    cards_ = std::move(cards);
    endResetModel();
    if (countChange) emit countChanged();
    return;
  }
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (cards_[i] == cards[i]) continue;
    cards_[i] = std::move(cards[i]);
    const QModelIndex at = index(static_cast<int>(i));
    emit dataChanged(at, at);
  }
}

int ProfileCardModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(cards_.size());
}

QVariant ProfileCardModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const ProfileCard& c = cards_[static_cast<std::size_t>(index.row())];
  switch (role) {
    // Ids are past the 53 bits a QML number keeps: QML gets their decimal text.
    case IdRole: return QString::number(c.id);
    case TitleRole: return c.title;
    case SubscriptionRole: return c.subscription;
    case SelectedRole: return c.selected;
    case UpdatingRole: return c.updating;
    case TimeAgoRole: return c.timeAgo;
    case HasUsageRole: return c.hasUsage;
    case UsageRole: return c.usage;
    case UsageTextRole: return c.usageText;
    default: return {};
  }
}

QHash<int, QByteArray> ProfileCardModel::roleNames() const {
  return {{IdRole, "profileId"},     {TitleRole, "title"},       {SubscriptionRole, "subscription"},
          {SelectedRole, "selected"}, {UpdatingRole, "updating"}, {TimeAgoRole, "timeAgo"},
          {HasUsageRole, "hasUsage"}, {UsageRole, "usage"},       {UsageTextRole, "usageText"}};
}

// Page.

ProfilesPageState::ProfilesPageState(QObject* parent) : QObject(parent), cards_(this) {
  container_ = state::qml::stateContainer();
  bind();
}

ProfilesPageState::ProfilesPageState(state::ProviderContainer& container, ProfilesPageActions* actions,
                                     state::Clock* clock, QObject* parent)
    : QObject(parent), container_(&container), actions_(actions), clock_(clock), cards_(this) {
  bind();
}

ProfilesPageState::~ProfilesPageState() {
  *alive_ = false;
  if (tick_) clock_->cancelTimer(tick_);
}

QString ProfilesPageState::title() const { return pageTexts().profiles(); }
QString ProfilesPageState::emptyText() const { return pageTexts().nullProfileDesc(); }
QString ProfilesPageState::addText() const { return pageTexts().addProfile(); }

ProfilesPageActions* ProfilesPageState::actions() const { return actions_ ? actions_ : appProfilesPageActions(); }

void ProfilesPageState::bind() {
  if (!clock_) clock_ = &state::appClock();
  if (!container_) return;
  auto& c = *container_;
  auto again = [this](const auto&, const auto&) { scheduleRebuild(); };
  subscriptions_.push_back(c.listen<models::ProfilesState>(state::profilesStateProvider, again));
  subscriptions_.push_back(c.listen<bool>(state::loadingProvider(models::LoadingTag::profiles), again));
  rebuild();
  startTick();
}

void ProfilesPageState::startTick() {
  // The last-update texts move on once a minute, with nothing else changing on the page.
  tick_ = clock_->startTimer(kTimeAgoPeriod, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || !*alive.lock()) return;
    tick_ = 0;
    rebuild();
    startTick();
  });
}

void ProfilesPageState::scheduleRebuild() { rebuildSoon_.request(); }

void ProfilesPageState::rebuild() {
  auto& c = *container_;
  const auto s = c.read(state::profilesStateProvider);
  profiles_.assign(s.profiles.begin(), s.profiles.end());
  currentId_ = s.currentProfileId;
  columns_ = static_cast<int>(std::max<std::int64_t>(1, s.columns));
  loading_ = c.read(state::loadingProvider(models::LoadingTag::profiles));

  updatingSubscriptions_.clear();
  const QDateTime now = clock_->now();
  std::vector<ProfileCard> cards;
  for (const auto& p : profiles_) {
    const auto key = ::tarvolen::profiles::profileUpdatingKey(p);
    updatingSubscriptions_.push_back(
        c.listen<bool>(state::isUpdatingProvider(key), [this](const bool&, const bool&) { scheduleRebuild(); }));
    ProfileCard card;
    card.id = p.id;
    card.title = QString::fromStdString(::tarvolen::profiles::profileDisplayName(p));
    card.subscription = !p.url.empty();
    card.selected = currentId_ == p.id;
    card.updating = c.read(state::isUpdatingProvider(key));
    if (p.lastUpdateDate)
      card.timeAgo = ui_kit::formatTimeAgo(QDateTime::fromMSecsSinceEpoch(p.lastUpdateDate->millisecondsSinceEpoch()),
                                           now);
    if (card.subscription) {
      if (auto usage = ui_kit::subscriptionUsage(p.subscriptionInfo)) {
        card.hasUsage = true;
        card.usage = usage->fraction;
        card.usageText = usage->text;
      }
    }
    cards.push_back(std::move(card));
  }
  cards_.setCards(std::move(cards));
  emit changed();
}

std::optional<models::Profile> ProfilesPageState::profileById(qint64 id) const {
  for (const auto& p : profiles_)
    if (p.id == id) return p;
  return std::nullopt;
}

void ProfilesPageState::select(const QVariant& idValue) {
  const qint64 id = idValue.toLongLong();
  if (!container_) return;
  container_->notifier(state::currentProfileIdProvider)->setState(std::optional<std::int64_t>(id));
}

void ProfilesPageState::syncAll() {
  auto* a = actions();
  if (updatingAll_ || !a) return;
  updatingAll_ = true;
  emit changed();
  [](ProfilesPageState* me, std::weak_ptr<bool> alive, ProfilesPageActions* a,
     std::vector<models::Profile> profiles) -> QCoro::Task<void> {
    try {
      co_await a->updateAll(std::move(profiles));
    } catch (...) {
      state::reportUnhandledError(std::current_exception());
    }
    if (alive.expired() || !*alive.lock()) co_return;
    me->updatingAll_ = false;
    emit me->changed();
    emit me->updateAllFinished();
  }(this, alive_, a, profiles_);
}

QVariantList ProfilesPageState::menuEntries(const QVariant& idValue) const {
  const qint64 id = idValue.toLongLong();
  const auto p = profileById(id);
  if (!p) return {};
  const bool updating =
      container_ && container_->read(state::isUpdatingProvider(::tarvolen::profiles::profileUpdatingKey(*p)));
  QVariantList out;
  for (const auto& e : ::tarvolen::profiles::profileMenuEntries(*p, updating)) {
    QVariantMap m{{QStringLiteral("key"), e.key}, {QStringLiteral("text"), e.text},
                  {QStringLiteral("danger"), e.key == QStringLiteral("delete")}};
    if (e.key == QStringLiteral("more")) {
      QVariantList children;
      for (const auto& sub : ::tarvolen::profiles::profileMoreEntries(*p))
        children.push_back(QVariantMap{{QStringLiteral("key"), sub.key}, {QStringLiteral("text"), sub.text}});
      m.insert(QStringLiteral("children"), children);
    }
    out.push_back(m);
  }
  return out;
}

void ProfilesPageState::runMenuEntry(const QVariant& idValue, const QString& key) {
  const qint64 id = idValue.toLongLong();
  auto* a = actions();
  const auto p = profileById(id);
  if (!a || !p) return;
  if (key == QStringLiteral("sync") && !p->url.empty()) {
    launch([a, p = *p] { return a->updateNow(p); });
  } else if (key == QStringLiteral("copyLink") && !p->url.empty()) {
    a->copyLink(*p);
  } else if (key == QStringLiteral("exportFile")) {
    launch([a, p = *p] { return a->exportFile(p); });
  } else if (key == QStringLiteral("delete")) {
    launch([a, p = *p] { return a->confirmDelete(p); });
  }
}

void ProfilesPageState::addFrom(const QString& kind) {
  auto* a = actions();
  if (!a) return;
  if (kind == QStringLiteral("qrcode")) launch([a] { return a->addFromQrImage(); });
  else if (kind == QStringLiteral("file")) launch([a] { return a->addFromFile(); });
  else if (kind == QStringLiteral("url")) launch([a] { return a->addFromUrlPrompt(); });
}

QVariantList ProfilesPageState::sortEntries() const {
  QVariantList out;
  for (const auto& p : profiles_)
    out.push_back(QVariantMap{{QStringLiteral("id"), QString::number(p.id)},
                              {QStringLiteral("name"),
                               QString::fromStdString(::tarvolen::profiles::profileDisplayName(p))}});
  return out;
}

void ProfilesPageState::reorder(const QVariantList& ids) {
  if (!container_) return;
  std::vector<models::Profile> list;
  for (const auto& v : ids)
    if (auto p = profileById(v.toLongLong())) list.push_back(*p);
  if (list.size() != profiles_.size()) return;
  container_->notifier(state::profilesProvider)->reorderProfiles(state::ProfileList(std::move(list)));
}

// Sort sheet.

void ProfilesSortState::setEntries(const QVariantList& entries) {
  if (taken_) return;
  taken_ = true;
  entries_ = entries;
  emit entriesChanged();
}

void ProfilesSortState::move(int from, int to) {
  const int n = static_cast<int>(entries_.size());
  if (from < 0 || from >= n || to < 0 || to >= n || from == to) return;
  const QVariant item = entries_.takeAt(from);
  entries_.insert(to, item);
  emit entriesChanged();
}

QVariantList ProfilesSortState::ids() const {
  QVariantList out;
  for (const auto& e : entries_) out.push_back(e.toMap().value(QStringLiteral("id")));
  return out;
}

QString ProfilesSortState::position(int index) const {
  const int n = static_cast<int>(entries_.size());
  if (n == 1) return QStringLiteral("startAndEnd");
  if (index == n - 1) return QStringLiteral("end");
  if (index == 0) return QStringLiteral("start");
  return QStringLiteral("middle");
}

}  // namespace tarvolen::screens::profiles
