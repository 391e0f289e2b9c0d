/*
 * Serves the views that edit a group's proxies or providers and those that add new ones. A tap
 * only marks a name in a set kept by the container; the set's listener schedules a debounced
 * commit, which moves the marked names out of or into the group and empties the set. The rows are
 * computed afresh from the group, the configuration and the marks each time they are read, and a
 * queued changed signal tells the view to read them again. Closing commits what is still marked,
 * so leaving early loses nothing.
 */
#include "app/editors/proxy_groups/member_views_state.h"

#include <algorithm>

#include "app/core_link/random_id.h"
#include "app/editors/lists/list_kit.h"
#include "app/l10n/app_localizations.h"
#include "app/state/providers/families.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& memberTexts() { return l10n::currentAppLocalizations(); }
QString q(const std::string& s) { return QString::fromStdString(s); }
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
// Marks are stored as JSON values; anything that isn't a string is skipped.
std::vector<std::string> textsOf(const models::Set<models::json::value>& set) {
  std::vector<std::string> out;
  for (const auto& v : set)
    if (v.is_string()) out.emplace_back(v.as_string());
  return out;
}
// Order doesn't matter: a set holds no duplicates, so equal sizes with every value of one found in
// the other means equal content. {A, B} and {B, A} are the same.
bool sameContent(const models::Set<models::json::value>& a, const models::Set<models::json::value>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& v : a)
    if (!b.contains(v)) return false;
  return true;
}

}  // namespace

// Starts without an editor, and nothing is listened to until setEditor supplies one.
ProxyGroupMembersState::ProxyGroupMembersState(QObject* parent)
    : QObject(parent), viewKey_(corelink::newRandomId()) {}

ProxyGroupMembersState::ProxyGroupMembersState(ProxyGroupEditorState* editor, Kind kind, QObject* parent)
    : QObject(parent), editor_(editor), kind_(kind), viewKey_(corelink::newRandomId()) {
  bind();
}

ProxyGroupMembersState::~ProxyGroupMembersState() {
  // Commits the remaining marks while the object is still whole; the flag is cleared afterwards
  // for callbacks that are still held elsewhere.
  close();
  *alive_ = false;
}

void ProxyGroupMembersState::setEditor(ProxyGroupEditorState* editor) {
  if (editor == editor_) return;
  editor_ = editor;
  bind();
  emit changed();
}

void ProxyGroupMembersState::setKind(Kind kind) {
  if (kind == kind_) return;
  kind_ = kind;
  bind();
  emit changed();
}

// Only the view that adds proxies is split. The others use one unnamed section, whose empty name
// also stands for the whole view in the keys below.
std::vector<QString> ProxyGroupMembersState::sections() const {
  if (kind_ == AddProxies) return {QStringLiteral("targets"), QStringLiteral("groups"), QStringLiteral("proxies")};
  return {QString()};
}

// The random view key keeps the marks of two open views apart. With view key "abc", the groups
// section gives "abc_groups" and the unnamed one just "abc".
std::string ProxyGroupMembersState::setKey(const QString& section) const {
  return (section.isEmpty() ? viewKey_ : viewKey_ + QLatin1Char('_') + section).toStdString();
}

std::string ProxyGroupMembersState::debounceKey(const QString& section) const {
  switch (kind_) {
    case EditProxies:
      return "EditProxiesViewState_handleRealRemove";
    case EditProviders:
      return "EditProxyProvidersViewState_handleRealRemove";
    case AddProxies:
      // One key per section, so marks in one section don't hold back the commit of another.
      return "AddProxiesViewState_handleRealAdd_" + section.toStdString();
    case AddProviders:
      break;
  }
  return "AddProxyProvidersViewState_handleRealAdd";
}

// Dropping the old subscriptions first lets this run again after a change of editor or kind. A
// closed state is never bound again.
void ProxyGroupMembersState::bind() {
  subscriptions_.clear();
  if (!editor_ || closed_) return;
  auto& scope = editor_->scope();
  // Reading the rows may make validity states that report back; those reports are no change of the rows.
  auto again = [this](const auto&, const auto&) {
    if (!computing_) changedLater();
  };
  subscriptions_.push_back(scope.listen<models::ProxyGroup>(state::proxyGroupProvider, again));
  subscriptions_.push_back(
      scope.listen<models::CustomOverwriteDate>(state::customOverwriteDateProvider(editor_->profileId()), again));
  subscriptions_.push_back(
      scope.listen<state::AsyncValue<models::VexloConfig>>(state::vexloConfigProvider(editor_->profileId()), again));
  for (const QString& section : sections()) {
    subscriptions_.push_back(scope.listen<models::Set<models::json::value>>(
        state::itemsProvider(setKey(section)),
        [this, section](const models::Set<models::json::value>& before, const models::Set<models::json::value>& after) {
          changedLater();
          // Only a change of content schedules a commit. The emptying at the end of a commit
          // counts as one too, but the commit it schedules finds no names and stops there.
          if (!sameContent(before, after)) schedule(section);
        }));
  }
}

void ProxyGroupMembersState::changedLater() {
  // Several changes within one turn of the event loop end in a single signal. Queuing also keeps
  // the view from reading rows in the middle of a provider's notification, and Qt drops the call
  // if this object is destroyed first.
  if (changePending_) return;
  changePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        changePending_ = false;
        emit changed();
      },
      Qt::QueuedConnection);
}

std::vector<std::string> ProxyGroupMembersState::pending(const QString& section) const {
  if (!editor_) return {};
  return textsOf(editor_->scope().read(state::itemsProvider(setKey(section))));
}

// Marks a name for removal in an edit view and for adding in an add view. The group itself is
// untouched until the commit, which the set's listener schedules.
void ProxyGroupMembersState::mark(const QString& name, const QString& section) {
  if (!editor_ || closed_) return;
  const models::json::value v(name.toStdString());
  editor_->scope().notifier(state::itemsProvider(setKey(section)))->updateStateIfChanged([&](const auto& set) {
    // A second tap on the same name returns the set unchanged, so no new commit is scheduled by
    // it.
    if (set.contains(v)) return set;
    std::vector<models::json::value> items = set.items();
    items.push_back(v);
    return models::Set<models::json::value>(std::move(items));
  });
}

void ProxyGroupMembersState::handleRealRemove() {
  // An add view ignores the call, since its marks are names to add.
  if (isEdit()) schedule(QString());
}

void ProxyGroupMembersState::schedule(const QString& section) {
  if (!editor_ || closed_) return;
  std::weak_ptr<bool> alive = alive_;
  editor_->debouncer().call(
      QString::fromStdString(debounceKey(section)),
      [this, alive, section] {
        // The debouncer belongs to the editor and may outlive this object, so the flag has to be
        // tested before any member is read.
        if (alive.expired() || !*alive.lock() || closed_) return;
        commit(section);
      },
      isEdit() ? kRemoveDelay : kAddDelay);
}

void ProxyGroupMembersState::commit(const QString& section) {
  if (!editor_) return;
  // A copy, so it stays valid when the set is emptied below.
  const std::vector<std::string> names = pending(section);
  if (names.empty()) return;
  const MemberList which = list();
  const bool remove = isEdit();
  // The list is read from the group passed in, so other changes made since the tap are kept. When
  // adding, the names go to the end in the order they were marked: [A] with B and C marked becomes
  // [A, B, C].
  editor_->updateGroup([&](const models::ProxyGroup& g) {
    std::vector<std::string> members = membersOf(g, which);
    if (remove)
      members = withoutMarked(members, names);
    else
      members.insert(members.end(), names.begin(), names.end());
    return withMembers(g, which, std::move(members));
  });
  // Emptied so that the same names aren't added or removed a second time by a later commit.
  editor_->scope().notifier(state::itemsProvider(setKey(section)))->setState(models::Set<models::json::value>());
}

void ProxyGroupMembersState::close() {
  if (closed_) return;
  // Set before the commits: each of them empties its set, which triggers the listener, and
  // schedule must then refuse to start a new timer.
  closed_ = true;
  if (!editor_) return;
  for (const QString& section : sections()) {
    // The timer is cancelled and its commit done right away, section by section.
    editor_->debouncer().cancel(QString::fromStdString(debounceKey(section)));
    commit(section);
  }
  subscriptions_.clear();
}

void ProxyGroupMembersState::toggleIncludeAll() {
  if (!editor_) return;
  const GroupSwitchField f =
      list() == MemberList::proxies ? GroupSwitchField::includeAllProxies : GroupSwitchField::includeAllProviders;
  editor_->updateGroup([f](const models::ProxyGroup& g) { return withGroupSwitchFlipped(g, f); });
}

// Order can only be changed in the edit views, where the rows match the group's list one to one.
void ProxyGroupMembersState::move(int from, int to) {
  if (!editor_ || !isEdit()) return;
  const MemberList which = list();
  editor_->updateGroup([&](const models::ProxyGroup& g) {
    return withMembers(g, which, moveListItem(membersOf(g, which), from, to));
  });
}

int ProxyGroupMembersState::dropIndex(int from, double centreY, double rowHeight) const {
  if (!editor_) return from;
  // Counts the whole list, marked members included, as they keep their rows until the commit.
  return reorderDropIndex(from, centreY, rowHeight, int(membersOf(editor_->group(), list()).size()));
}

QString ProxyGroupMembersState::title() const {
  switch (kind_) {
    case EditProxies:
    case EditProviders:
      return memberTexts().editProxy();
    case AddProxies:
      return memberTexts().addProxies();
    case AddProviders:
      break;
  }
  return memberTexts().addProxyProviders();
}

QString ProxyGroupMembersState::emptyText() const {
  switch (kind_) {
    case EditProxies:
      return memberTexts().proxiesEmpty();
    case EditProviders:
      return memberTexts().proxyProvidersEmpty();
    default:
      return memberTexts().noData();
  }
}

bool ProxyGroupMembersState::includeAll() const {
  if (!editor_) return false;
  return groupSwitchOf(editor_->group(), list() == MemberList::proxies ? GroupSwitchField::includeAllProxies
                                                                       : GroupSwitchField::includeAllProviders);
}

// Builds the complete rows to find out, so it costs as much as reading them.
bool ProxyGroupMembersState::empty() const { return rows().isEmpty(); }

QVariantList ProxyGroupMembersState::rows() const {
  // Tells the listeners in bind to ignore reports caused by the reads below; otherwise reading the
  // rows would announce a change and make the view read them again. The guard resets the flag on
  // each way out.
  computing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{computing_};
  QVariantList out;
  if (!editor_) return out;
  auto& scope = editor_->scope();
  const std::int64_t pid = editor_->profileId();
  const models::ProxyGroup g = editor_->group();
  const auto config = scope.read(state::vexloConfigProvider(pid));
  // Null until the configuration is available. Members then show without a type, and the view that
  // adds providers has nothing to offer.
  const models::VexloConfig* vexlo = config.valueOrNull();
  auto rowOf = [](const std::string& name, QString subtitle, bool marked, models::ItemPosition p) {
    return QVariantMap{{QStringLiteral("name"), q(name)},
                       {QStringLiteral("subtitle"), subtitle},
                       {QStringLiteral("marked"), marked},
                       {QStringLiteral("position"), itemPositionName(p)}};
  };
  if (isEdit()) {
    const std::vector<std::string> names = membersOf(g, list());
    const std::vector<std::string> marked = pending();
    // Positions are worked out with the marked names left out, while those names still get a row
    // of their own.
    const std::vector<models::ItemPosition> positions = itemPositionsSkippingMarked(names, marked);
    for (int i = 0; i < int(names.size()); ++i) {
      const std::string& n = names[std::size_t(i)];
      QString subtitle;
      bool valid = false;
      QString invalidText;
      if (kind_ == EditProxies) {
        // A type known from the configuration comes first; the two built-in targets fall back to
        // their own name in lower case, and other names have no subtitle.
        const std::string* type = vexlo ? vexlo->proxyTypeMap.find(n) : nullptr;
        if (type)
          subtitle = q(*type);
        else if (n == "DIRECT" || n == "REJECT")
          subtitle = q(n).toLower();
        // An invalid member stays in the list with its message, so the user can see and remove it.
        valid = scope.read(state::customOverwriteTargetIsValidProvider(state::TargetKey{pid, n}));
        invalidText = memberTexts().invalidProxy(q(n));
      } else {
        valid = scope.read(state::customOverwriteProxyProviderIsValidProvider(state::TargetKey{pid, n}));
        invalidText = memberTexts().invalidProxyProvider(q(n));
      }
      QVariantMap row = rowOf(n, subtitle, contains(marked, n), positions[std::size_t(i)]);
      row[QStringLiteral("invalid")] = !valid;
      row[QStringLiteral("invalidText")] = invalidText;
      out.push_back(row);
    }
    return out;
  }
  auto section = [&](const QString& key, QString title, const std::vector<std::pair<std::string, QString>>& items) {
    // A section with nothing to offer is left out, its title included.
    if (items.empty()) return;
    std::vector<std::string> names;
    for (const auto& it : items) names.push_back(it.first);
    // The key has to be one of the names given by sections(), because the marks are stored,
    // watched and committed under that name.
    const std::vector<std::string> marked = pending(key);
    const std::vector<models::ItemPosition> positions = itemPositionsSkippingMarked(names, marked);
    QVariantList rows;
    for (int i = 0; i < int(items.size()); ++i)
      rows.push_back(rowOf(items[std::size_t(i)].first, items[std::size_t(i)].second,
                           contains(marked, items[std::size_t(i)].first), positions[std::size_t(i)]));
    out.push_back(QVariantMap{{QStringLiteral("key"), key},
                              {QStringLiteral("title"), title},
                              {QStringLiteral("rows"), rows}});
  };
  if (kind_ == AddProviders) {
    const std::vector<std::string> used = membersOf(g, MemberList::use);
    std::vector<std::pair<std::string, QString>> offered;
    if (vexlo)
      for (const auto& p : vexlo->proxyProviders)
        if (!contains(used, p)) offered.emplace_back(p, QString());
    section(QString(), memberTexts().proxyProviders(), offered);
    return out;
  }
  // A group is never offered to itself, nor a name already in its list.
  std::vector<std::string> excluded = membersOf(g, MemberList::proxies);
  // For a group G with the members [DIRECT], the excluded names are DIRECT and G, so the targets
  // offer only REJECT and G is missing from the groups.
  excluded.push_back(g.name);
  const auto choices = scope.read(state::customOverwriteDateProvider(pid));
  std::vector<std::pair<std::string, QString>> targets, groups, proxies;
  for (const char* t : {"DIRECT", "REJECT"})
    if (!contains(excluded, t)) targets.emplace_back(t, q(t).toLower());
  for (const auto& cg : choices.proxyGroups)
    if (!contains(excluded, cg.name)) groups.emplace_back(cg.name, q(std::string(models::groupTypeKernelText(cg.type))));
  for (const auto& p : choices.proxies)
    if (!contains(excluded, p.name)) proxies.emplace_back(p.name, q(scope.read(state::proxyDescProvider(p))));
  // The built-in targets are not offered alone: without a group or proxy to choose, the whole list
  // is empty and the view can show its empty text.
  if (groups.empty() && proxies.empty()) return out;
  section(QStringLiteral("targets"), memberTexts().basicStrategy(), targets);
  section(QStringLiteral("groups"), memberTexts().proxyGroup(), groups);
  section(QStringLiteral("proxies"), memberTexts().proxies(), proxies);
  return out;
}

}  // namespace tarvolen::editors
