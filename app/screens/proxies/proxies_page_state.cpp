/*
 * Builds what the proxies page shows, as tabs or as one list, from the state container, and sends
 * the user's choices and delay tests back out. Listeners set up in bind() request a rebuild;
 * rebuild() reads the settings and groups again, measures, refreshes the tab grids or the list
 * rows and then emits changed. A fold is not applied to the cached fields directly: it goes to the
 * container and is read back by rebuild(). Delay tests are coroutines that can end after the page
 * is gone, so they hold no claim on it and share their busy flags through busy_.
 */
#include "app/screens/proxies/proxies_page_state.h"

#include <algorithm>
#include <span>

#include <QQmlEngine>

#include "app/l10n/app_localizations.h"
#include "app/screens/dashboard/default_node_actions.h"
#include "app/settings/controls/grid_helpers.h"
#include "app/settings/controls/reentry_guard.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/navigation.h"
#include "app/state/providers/node_actions.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/proxies_tab_upkeep.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"

namespace tarvolen::screens::proxies {

using models::Group;
using state::ProviderContainer;

namespace {

const l10n::LocalizedMessages& pageTexts() { return l10n::currentAppLocalizations(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

// The name's length is passed along, so it need not end in a null character. An unknown name gives
// nullopt, which makes pickNode() do nothing.
std::optional<models::GroupType> groupTypeNamed(const QString& name) {
  for (auto t : models::enumValues<models::GroupType>())
    if (name == QString::fromUtf8(models::valueName(t).data(), static_cast<qsizetype>(models::valueName(t).size())))
      return t;
  return std::nullopt;
}

// The pointer leads into the caller's vector, so it must not be kept across a rebuild(), which
// replaces groups_.
const Group* findShown(const std::vector<Group>& groups, const std::string& name) {
  for (const auto& g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

// The group's cards into its grid's model.
void showGroupCards(ProviderContainer& c, ProxyCardModel& model, const Group& g, models::ProxyCardType cardType) {
  // One context serves all cards of the group and is handed to the model together with them, so
  // both come from the same reading of the state.
  const auto ctx = groupCardContext(c, g, cardType);
  std::vector<ProxyCardData> cards;
  cards.reserve(g.all.size());
  for (const auto& p : g.all) cards.push_back(cardFor(c, ctx, p));
  model.setCards(std::move(cards), ctx);
}

// Scroll positions of the group grids, kept while the application runs.
std::map<QString, double>& gridScrolls() {
  static std::map<QString, double> scrolls;
  return scrolls;
}

// A switched-off scale counts as 1.0 whatever number is stored with it.
double textScaleOf(const models::ThemeProps& theme) {
  return ui_kit::clampTextScale(theme.textScale.enable ? theme.textScale.scale : 1.0);
}

}  // namespace

ProxiesPageState::ProxiesPageState(QObject* parent) : QObject(parent), listRows_(this) {
  // If there is no container, bind() returns at once: no listeners, no delay button and no
  // rebuild, which is why the methods called by the views check container_ themselves.
  container_ = state::qml::stateContainer();
  bind();
}

ProxiesPageState::ProxiesPageState(ProviderContainer& container, state::NodeActions* actions, QObject* parent)
    : QObject(parent), container_(&container), actions_(actions), listRows_(this) {
  bind();
}

void ProxiesPageState::makeDelayButton() {
  // The button's task captures only a weak reference beside `this`, and looks at it before using
  // `this`, because the task may start when the page no longer exists.
  std::weak_ptr<bool> alive = alive_;
  delayButton_ = std::make_unique<ui_kit::DelayTestButtonState>(state::appClock(), [this, alive]() -> QCoro::Task<void> {
    if (auto still = alive.lock(); !still || !*still) co_return;
    co_await testShownGroup();
  });
}

ProxiesPageState::~ProxiesPageState() {
  *alive_ = false;
  // The listeners go before the upkeep, so nothing published while the upkeep is torn down can
  // call into a page that is being destroyed.
  subscriptions_.clear();
  upkeep_.reset();
}

state::NodeActions* ProxiesPageState::actions() const {
  // Actions passed to the constructor win over the default ones. Callers still check the result
  // for null.
  return actions_ ? actions_ : dashboard::defaultNodeActions();
}

QString ProxiesPageState::title() const { return pageTexts().proxies(); }
QString ProxiesPageState::emptyText() const { return pageTexts().nullTip(pageTexts().proxies()); }
QString ProxiesPageState::delayTestText() const { return pageTexts().delayTest(); }

QVariantList ProxiesPageState::menuEntries() const {
  QVariantList out{QVariantMap{{QStringLiteral("key"), QStringLiteral("settings")},
                               {QStringLiteral("text"), pageTexts().settings()},
                               {QStringLiteral("icon"), QStringLiteral("tune")}}};
  if (hasProviders_)
    out << QVariantMap{{QStringLiteral("key"), QStringLiteral("providers")},
                       {QStringLiteral("text"), pageTexts().providers()},
                       {QStringLiteral("icon"), QStringLiteral("poll_outlined")}};
  return out;
}

// -1 stands for list style, or for a tab style without a controller yet; callers test the range
// before they index groups_ with it.
int ProxiesPageState::tabIndex() const {
  auto* controller = upkeep_ ? upkeep_->controller() : nullptr;
  return controller ? controller->index() : -1;
}

void ProxiesPageState::bind() {
  if (!container_) return;
  auto& c = *container_;
  // Changes only request a rebuild here. Each provider that rebuild() reads directly has a
  // listener below, and a new read there needs one too, or the page would keep showing the old
  // value.
  auto again = [this](const auto&, const auto&) { rebuildSoon_.request(); };
  subscriptions_.push_back(c.listen<models::ProxiesStyleProps>(state::proxiesStyleSettingProvider,
                                                               [this](const auto&, const auto&) {
                                                                 // Runs at once, ahead of the requested rebuild, so
                                                                 // that rebuild() finds the upkeep present in tab
                                                                 // style and gone in list style.
                                                                 followStyle();
                                                                 rebuildSoon_.request();
                                                               }));
  subscriptions_.push_back(c.listen<models::ProxiesListState>(state::proxiesListStateProvider, again));
  subscriptions_.push_back(c.listen<models::ProxiesTabState>(state::proxiesTabStateProvider, again));
  subscriptions_.push_back(c.listen<state::ProxiesTabControllerState>(state::proxiesTabControllerStateProvider, again));
  subscriptions_.push_back(c.listen<models::DelayMap>(state::activeDelayMapProvider, again));
  subscriptions_.push_back(c.listen<models::List<Group>>(state::groupsProvider, again));
  subscriptions_.push_back(c.listen<std::optional<models::Profile>>(state::currentProfileProvider, again));
  subscriptions_.push_back(c.listen<models::NetworkProps>(state::networkSettingProvider, again));
  subscriptions_.push_back(c.listen<models::PatchVexloConfig>(state::patchVexloConfigProvider, again));
  subscriptions_.push_back(c.listen<std::string>(state::selectedChainProxyNameProvider, again));
  subscriptions_.push_back(c.listen<models::AppSettingProps>(state::appSettingProvider, again));
  subscriptions_.push_back(c.listen<models::ThemeProps>(state::themeSettingProvider, again));
  subscriptions_.push_back(c.listen<models::List<models::ExternalProvider>>(state::providersProvider, again));
  subscriptions_.push_back(c.listen<bool>(state::loadingProvider(models::LoadingTag::proxies), again));
  subscriptions_.push_back(c.listen<bool>(state::isMobileViewProvider, again));
  subscriptions_.push_back(c.listen<models::PageLabel>(
      state::currentPageLabelProvider, [this](const models::PageLabel& before, const models::PageLabel& now) {
        // Fires only on the step away from the proxies page, not on moves between other pages.
        if (before == models::PageLabel::proxies && now != models::PageLabel::proxies) emit endSearchRequested();
      }));
  makeDelayButton();
  // Must come before the first rebuild(), which asks the upkeep for its controller count and the
  // current tab.
  followStyle();
  rebuild();
}

void ProxiesPageState::followStyle() {
  const bool tab = container_->read(state::proxiesStyleSettingProvider).type == models::ProxiesType::tab;
  if (tab && !upkeep_) {
    upkeep_ = std::make_unique<state::ProxiesTabUpkeep>(*container_);
    // A new upkeep counts its controllers afresh, and its count could equal the one last seen from
    // the former upkeep. Resetting to -1 makes the next rebuild() emit tabMoved regardless.
    controllersSeen_ = -1;
  } else if (!tab && upkeep_) {
    upkeep_.reset();
  }
}

void ProxiesPageState::rebuild() {
  auto& c = *container_;
  const auto style = c.read(state::proxiesStyleSettingProvider);
  isTab_ = style.type == models::ProxiesType::tab;
  iconStyle_ = style.iconStyle;
  hasProviders_ = !c.read(state::providersProvider).isEmpty();
  loading_ = c.read(state::loadingProvider(models::LoadingTag::proxies));
  narrow_ = c.read(state::isMobileViewProvider);

  const double scale = textScaleOf(c.read(state::themeSettingProvider));
  // The metrics are made again only when the text scale changes. Both the header height and the
  // card height below are taken from them, so this has to come first.
  if (!metrics_ || metrics_->textScale() != scale) metrics_ = std::make_unique<ui_kit::TextMetrics>(scale);
  headerHeight_ = groupHeaderHeight(*metrics_);

  if (isTab_) {
    const auto tab = c.read(state::proxiesTabStateProvider);
    groups_ = tab.groups.items();
    cardType_ = tab.proxyCardType;
    columns_ = tab.columns;
    currentGroupName_ = tab.currentGroupName ? qs(*tab.currentGroupName) : QString();
  } else {
    const auto list = c.read(state::proxiesListStateProvider);
    groups_ = list.groups.items();
    unfolded_ = list.currentUnfoldSet;
    cardType_ = list.proxyCardType;
    columns_ = list.columns;
    const auto profile = c.read(state::currentProfileProvider);
    currentGroupName_ = profile && profile->currentGroupName ? qs(*profile->currentGroupName) : QString();
  }
  // Needs cardType_ from the branch above, and must be set before rebuildList(), which lays the
  // rows out with it.
  cardHeight_ = proxyCardHeight(cardType_, cardLineHeights(*metrics_));
  // Kept in step with groups_: position i names the group of tab i, which chooseGroup() relies on
  // to turn a name into a tab index.
  tabNames_.clear();
  for (const auto& g : groups_) tabNames_ << qs(g.name);

  if (isTab_) rebuildTabs();
  rebuildList();
  // The views hear of the new groups before tabMoved, so the index they are then given already
  // fits the tabs they show.
  emit changed();
  if (upkeep_ && upkeep_->controllersMade() != controllersSeen_) {
    controllersSeen_ = upkeep_->controllersMade();
    emit tabMoved(tabIndex());
  }
}

// Refreshes only grids that groupCards() has already made, so groups whose tab was never asked for
// cost nothing. A model whose group is no longer shown stays in the map with its last cards.
void ProxiesPageState::rebuildTabs() {
  for (const auto& g : groups_) {
    auto it = gridModels_.find(qs(g.name));
    if (it != gridModels_.end()) showGroupCards(*container_, *it->second, g, cardType_);
  }
}

void ProxiesPageState::rebuildList() {
  if (isTab_) {
    layout_ = {};
    listRows_.setRows({});
    return;
  }
  layout_ = buildListLayout(groups_, unfolded_, columns_, headerHeight_, cardHeight_);
  std::vector<ListRow> rows;
  rows.reserve(layout_.items.size());
  std::vector<GroupCardContext> contexts;
  // Each group's cards are built once, at its first row, and later rows take slices of them.
  // Folded groups have no row items, so their cards are never built.
  std::vector<std::vector<QVariant>> cardsOf(groups_.size());
  for (const auto& g : groups_) contexts.push_back(groupCardContext(*container_, g, cardType_));
  int inGroup = 0, lastGroup = -1;
  for (const auto& item : layout_.items) {
    const auto gi = static_cast<std::size_t>(item.group);
    const Group& g = groups_[gi];
    if (item.group != lastGroup) {
      lastGroup = item.group;
      inGroup = 0;
    }
    ListRow r;
    r.item = item;
    r.groupName = qs(g.name);
    // The key is the group's name and the item's position within the group: header 0, gap 1, first
    // row 2, gap 3, second row 4. Counting anew per group keeps the keys of one group unchanged
    // when another is folded or unfolded.
    r.key = r.groupName + QLatin1Char('\n') + QString::number(inGroup++);
    r.expanded = unfolded_.contains(g.name);
    if (item.kind == ListItemKind::header) {
      r.groupTypeName = qs(std::string(models::valueName(g.type)));
      r.subtitle = groupHeaderSubtitle(contexts[gi]);
      r.icon = qs(g.icon);
    } else if (item.kind == ListItemKind::row) {
      auto& cards = cardsOf[gi];
      // Empty means not built yet. A row item exists only for a group with nodes, so the filling
      // happens once and the span taken below stays valid.
      if (cards.empty())
        for (const auto& p : g.all) cards.emplace_back(cardMap(cardFor(*container_, contexts[gi], p), contexts[gi]));
      const std::span<const QVariant> row(cards.data() + item.firstNode, static_cast<std::size_t>(item.nodeCount));
      // Pads the last row to the full column count: 5 nodes in 2 columns give rows starting at 0,
      // 2 and 4, and the third holds one card and one filler.
      for (const QVariant& v : settings::takeOrFill(row, columns_, [](std::size_t) {
             return QVariant(QVariantMap{{QStringLiteral("filler"), true}});
           }))
        r.cards << v;
    }
    rows.push_back(std::move(r));
  }
  listRows_.setRows(std::move(rows));
  // The header offsets may have moved although the view did not scroll, so the pinned header is
  // worked out again for the last known position.
  if (sticky_) updateStickyHeader(lastScroll_);
  // Needed besides the call above, which returns early when index and offset are unchanged; the
  // subtitle, icon or fold state may still differ.
  refreshStickyHeader();
}

void ProxiesPageState::refreshStickyHeader() {
  QVariantMap next;
  int index = sticky_ ? sticky_->currentIndex : -1;
  // After the groups have shrunk the stored index can point past the end, and the first group then
  // stands in. An index of -1 is left alone and yields an empty map, meaning no pinned header.
  if (index > static_cast<int>(groups_.size()) - 1) index = 0;
  if (sticky_ && index >= 0 && !groups_.empty()) {
    const Group& g = groups_[static_cast<std::size_t>(index)];
    const auto ctx = groupCardContext(*container_, g, cardType_);
    next = {{QStringLiteral("groupName"), qs(g.name)},
            {QStringLiteral("groupType"), qs(std::string(models::valueName(g.type)))},
            {QStringLiteral("subtitle"), groupHeaderSubtitle(ctx)},
            {QStringLiteral("icon"), qs(g.icon)},
            {QStringLiteral("expanded"), unfolded_.contains(g.name)}};
  }
  // Runs on every list rebuild, so the signal is held back unless the content really differs.
  if (next == stickyHeader_) return;
  stickyHeader_ = next;
  emit stickyHeaderChanged();
}

void ProxiesPageState::search(const QString& text) {
  if (!container_) return;
  container_->notifier(state::queryProvider(models::QueryTag::proxies))->setState(text.toStdString());
}

void ProxiesPageState::selectTab(int index) {
  auto* controller = upkeep_ ? upkeep_->controller() : nullptr;
  // Without a controller, as in list style, or with an index outside the tabs, the call is
  // ignored. Unlike chooseGroup(), a valid one does not write the current group's name to the
  // container.
  if (!controller || index < 0 || index >= controller->length()) return;
  controller->animateTo(index);
  emit changed();
}

void ProxiesPageState::chooseGroup(const QString& name) {
  // An unknown name gives -1 and ends the call. In list style the controller step is skipped, but
  // the group is still stored as the current one.
  const int at = static_cast<int>(tabNames_.indexOf(name));
  if (at < 0 || !container_) return;
  if (auto* controller = upkeep_ ? upkeep_->controller() : nullptr) {
    controller->animateTo(at);
    emit tabMoved(at);
  }
  container_->notifier(state::proxiesActionProvider)->setCurrentGroupName(name.toStdString());
  emit changed();
}

QObject* ProxiesPageState::groupCards(const QString& groupName) {
  auto& model = gridModels_[groupName];
  if (!model) {
    // The model has two owners in name, the map and its QObject parent. That is no double delete:
    // the page's members are destroyed before its QObject base, and a destroyed child leaves its
    // parent's list.
    model = std::make_unique<ProxyCardModel>(groupName, this);
    // The page owns it; the views only borrow it.
    QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
    // Later changes arrive through rebuildTabs(). A group that is not shown now gets an empty
    // model, which is filled when a rebuild brings the group in.
    if (container_)
      if (const Group* g = findShown(groups_, groupName.toStdString()))
        showGroupCards(*container_, *model, *g, cardType_);
  }
  return model.get();
}

// The profile's id is part of the key, so groups of the same name in two profiles keep separate
// positions: id 7 and group Auto give 7_proxiesTabList_Auto.
QString ProxiesPageState::gridStorageKey(const QString& groupName) const {
  const auto profile = container_ ? container_->read(state::currentProfileProvider) : std::nullopt;
  const QString id = profile ? QString::number(profile->id) : QStringLiteral("null");
  return id + QStringLiteral("_proxiesTabList_") + groupName;
}

double ProxiesPageState::savedScroll(const QString& key) const {
  const auto it = gridScrolls().find(key);
  return it == gridScrolls().end() ? 0 : it->second;
}

void ProxiesPageState::saveScroll(const QString& key, double position) { gridScrolls()[key] = position; }

QVariant ProxiesPageState::tabLocateTarget(double maxExtent) const {
  const int i = tabIndex();
  if (i < 0 || i >= static_cast<int>(groups_.size()) || !container_) return {};
  const Group& g = groups_[static_cast<std::size_t>(i)];
  const auto selected = container_->read(state::selectedProxyNameProvider(g.name));
  const double offset = selectedProxyScrollOffset(selectedProxyIndex(g.all.items(), selected), columns_, cardHeight_);
  // The namespace must be spelled out, since the member of the same name hides the free function.
  // An invalid QVariant tells the view that there is nothing to scroll to.
  const auto target = proxies::tabLocateTarget(offset, maxExtent);
  return target ? QVariant(*target) : QVariant();
}

double ProxiesPageState::listMaxExtent(double viewport) const { return proxies::listMaxExtent(layout_, viewport); }
int ProxiesPageState::itemAtOffset(double p) const { return proxies::itemAtOffset(layout_, p); }
double ProxiesPageState::itemOffset(int item) const {
  if (item < 0 || item >= static_cast<int>(layout_.itemOffsets.size())) return 0;
  return layout_.itemOffsets[static_cast<std::size_t>(item)];
}

void ProxiesPageState::updateStickyHeader(double p) {
  // Stored even when the pinned header stays the same, because rebuildList() reuses the position
  // after the layout changes.
  lastScroll_ = p;
  const auto next = stickyHeaderAt(layout_.headerOffsets, p, headerHeight_);
  if (sticky_ && *sticky_ == next) return;
  sticky_ = next;
  ++stickyPublications_;
  emit stickyChanged();
  refreshStickyHeader();
}

QVariant ProxiesPageState::toggleGroup(const QString& groupName, double p, double viewport) {
  if (!container_) return {};
  const std::string name = groupName.toStdString();
  const double maxExtent = listMaxExtent(viewport);
  const double top = groupHeaderOffset(layout_, groups_, name, maxExtent);
  // Worked out before the toggle from the current layout. Folding or unfolding a group moves only
  // what lies below its header, so `top` still holds afterwards.
  const auto jump = keepGroupHeaderVisible(p, viewport, top, headerHeight_, maxExtent);
  std::vector<std::string> next;
  bool removed = false;
  // Copies the set without the group, or with it appended: from {A, B}, toggling A gives {B} and
  // toggling C gives {A, B, C}. unfolded_ itself is left as it is until rebuild() reads the new
  // set.
  for (const auto& n : unfolded_) {
    if (n == name) {
      removed = true;
      continue;
    }
    next.push_back(n);
  }
  if (!removed) next.push_back(name);
  container_->notifier(state::proxiesActionProvider)->updateCurrentUnfoldSet(models::Set<std::string>(std::move(next)));
  return jump ? QVariant(*jump) : QVariant();
}

double ProxiesPageState::listLocateTarget(const QString& groupName, double viewport) const {
  const std::string name = groupName.toStdString();
  const double maxExtent = listMaxExtent(viewport);
  const double header = groupHeaderOffset(layout_, groups_, name, maxExtent);
  std::vector<models::Proxy> nodes;
  // For a group that is not shown the nodes stay empty, so the selected index is 0 and the target
  // becomes the first header's offset.
  if (const Group* g = findShown(groups_, name)) nodes = g->all.items();
  const auto selected = container_ ? container_->read(state::selectedProxyNameProvider(name)) : std::nullopt;
  const double offset = selectedProxyScrollOffset(selectedProxyIndex(nodes, selected), columns_, cardHeight_);
  return proxies::listLocateTarget(header, offset, maxExtent);
}

void ProxiesPageState::pickNode(const QString& groupName, const QString& groupType, const QString& node) {
  auto* a = actions();
  const auto type = groupTypeNamed(groupType);
  if (!a || !type) return;
  a->selectProxyNode(groupName.toStdString(), *type, node.toStdString());
}

void ProxiesPageState::testNode(const QString& node, const QString& testUrl) {
  auto* a = actions();
  if (!a) return;
  std::optional<std::string> url;
  // An empty address is passed on as no address at all, not as an empty string.
  if (!testUrl.isEmpty()) url = testUrl.toStdString();
  // Everything goes in as parameters because these are copied into the coroutine's frame, while
  // captures would die with the temporary lambda at the end of the statement. The page is not used
  // inside, so it may go away during the test; the actions object must last until the end.
  [](state::NodeActions* a, std::string name, std::optional<std::string> url) -> QCoro::Task<void> {
    try {
      co_await a->testProxyDelay(name, url);
    } catch (const std::exception&) {
      // The node keeps its earlier mark; the next test writes it again.
    }
  }(a, node.toStdString(), url);
}

QStringList ProxiesPageState::testingGroups() const {
  QStringList out;
  for (const auto& [name, on] : busy_->headers)
    if (on) out << qs(name);
  return out;
}

void ProxiesPageState::pressDelayTest() {
  if (!delayButton_) return;
  // The button's state outlives neither the page nor its own test: press() only touches what it shares.
  delayButton_->press();
}

QCoro::Task<void> ProxiesPageState::testShownGroup() {
  // Only the tab body shows one group; without it a press does nothing.
  const int i = tabIndex();
  auto* a = actions();
  if (!isTab_ || !a || i < 0 || i >= static_cast<int>(groups_.size())) co_return;
  // Copied before the wait, as a rebuild during the test can replace groups_ and leave a reference
  // dangling.
  std::optional<std::string> group = groups_[static_cast<std::size_t>(i)].name;
  const QString name = qs(*group);
  std::weak_ptr<bool> alive = alive_;
  // A shared copy of the flags, so that lowering `floating` after the wait works even if the page
  // has been destroyed.
  auto busy = busy_;
  busy->floating = true;
  emit testingChanged();
  try {
    co_await a->testDefaultGroupDelays(std::move(group));
  } catch (const std::exception&) {
    // The failed nodes carry their marks; nothing more to show here.
  }
  busy->floating = false;
  // From here on the page itself is used, so it must still exist. Both signals are dropped
  // otherwise.
  if (auto still = alive.lock(); still && *still) {
    emit testingChanged();
    emit testFinished(name);
  }
}

void ProxiesPageState::testGroup(const QString& groupName) {
  auto* a = actions();
  if (!a || groupName.isEmpty()) return;
  auto busy = busy_;
  // Creates the flag, lowered, on the first test of the group. The reference is used until the
  // test ends, so entries of the map must not be erased or moved meanwhile.
  bool& flag = busy->headers[groupName.toStdString()];
  // A second press while the same group is being tested does nothing; other groups have flags of
  // their own and can run alongside.
  if (flag) return;
  [](ProxiesPageState* me, std::weak_ptr<bool> alive, std::shared_ptr<BusyFlags> busy, bool& flag,
     state::NodeActions* a, QString name) -> QCoro::Task<void> {
    (void)busy;  // held so that `flag` outlives the page
    // Capturing by reference is sound here because the task is awaited below within the same
    // frame, which keeps the parameters alive until the work is over.
    std::function<QCoro::Task<>()> work = [&]() -> QCoro::Task<> {
      if (auto still = alive.lock(); still && *still) emit me->testingChanged();
      // The header's own group, not the first visible one.
      std::optional<std::string> group = name.toStdString();
      try {
        co_await a->testDefaultGroupDelays(std::move(group));
      } catch (const std::exception&) {
        // As for the floating button: the marks show the failure.
      }
    };
    // The flag is passed by reference and not written anywhere else in this method;
    // testingGroups() reads the same entry.
    co_await settings::runGuarded(flag, std::move(work));
    if (auto still = alive.lock(); still && *still) {
      emit me->testingChanged();
      emit me->testFinished(name);
    }
  }(this, alive_, busy, flag, a, groupName);
}

}  // namespace tarvolen::screens::proxies
