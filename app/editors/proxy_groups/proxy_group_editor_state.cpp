/*
 * Keeps the edited copy of one proxy group in a child scope and turns it into form rows, so
 * nothing reaches the profile's group list until a save or a confirmed delete. Row edits arrive by
 * key, are mapped to a field and go through updateGroup; the scope's report then queues one
 * changed signal, after which the rows are read again. Dialog actions are coroutines started
 * through run(), which lets one at a time proceed and asks for the sheet to close when its result
 * is true. Since the sheet can vanish while a dialog is open, code resuming after a question
 * checks alive_ before touching the state.
 */
#include "app/editors/proxy_groups/proxy_group_editor_state.h"

#include <exception>

#include <QUrl>

#include "app/l10n/app_localizations.h"
#include "app/models/snowflake.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/override_state.h"
#include "app/state/utils/keyed_debouncer.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }
// Both tests count: the destructor sets the flag to false while the pointer still exists, and once
// the owner is gone the pointer has expired and must not be dereferenced.
bool isAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }
QString editorQ(const std::string& s) { return QString::fromStdString(s); }

struct TextRow {
  const char* key;
  GroupTextField field;
};
struct NumberRow {
  const char* key;
  GroupNumberField field;
};
struct SwitchRow {
  const char* key;
  GroupSwitchField field;
};

// The keys here must match those given to the text rows in sections(). An unknown key yields
// nullopt, and setText then changes nothing.
std::optional<GroupTextField> textFieldOf(const QString& key) {
  static const TextRow rows[] = {{"name", GroupTextField::name},
                                 {"proxyFilter", GroupTextField::filter},
                                 {"excludeProxyFilter", GroupTextField::excludeFilter},
                                 {"excludeType", GroupTextField::excludeType},
                                 {"expectedStatus", GroupTextField::expectedStatus},
                                 {"testUrl", GroupTextField::url}};
  for (const auto& r : rows)
    if (key == QLatin1String(r.key)) return r.field;
  return std::nullopt;
}
std::optional<GroupNumberField> numberFieldOf(const QString& key) {
  if (key == QLatin1String("maxFailedTimes")) return GroupNumberField::maxFailedTimes;
  if (key == QLatin1String("testInterval")) return GroupNumberField::interval;
  return std::nullopt;
}
// The last two keys have no switch row in sections(); there those fields only decide whether a
// picker row's status is "all". They can still be flipped through toggle() by key.
std::optional<GroupSwitchField> switchFieldOf(const QString& key) {
  static const SwitchRow rows[] = {{"hideFromList", GroupSwitchField::hidden},
                                   {"disableUDP", GroupSwitchField::disableUDP},
                                   {"testWhenUsed", GroupSwitchField::lazy},
                                   {"includeAllProxies", GroupSwitchField::includeAllProxies},
                                   {"includeAllProxyProviders", GroupSwitchField::includeAllProviders}};
  for (const auto& r : rows)
    if (key == QLatin1String(r.key)) return r.field;
  return std::nullopt;
}

QCoro::Task<bool> defaultConfirm(QString message, bool cancel) {
  return ui_kit::showConfirmDialog(std::move(message), std::nullopt, cancel);
}

// The dialog works with plain strings, so the type travels out as its value name and is found
// again by comparing names. A dismissed dialog, an invalid value or a name matching no type ends
// as nullopt, which chooseType treats as no change.
QCoro::Task<std::optional<models::GroupType>> defaultChooseType(models::GroupType current) {
  QVariantList options;
  for (auto t : models::enumValues<models::GroupType>()) options.push_back(editorQ(std::string(models::valueName(t))));
  QVariantMap properties;
  properties[QStringLiteral("title")] = texts().proxyType();
  properties[QStringLiteral("options")] = options;
  properties[QStringLiteral("texts")] = options;
  properties[QStringLiteral("value")] = editorQ(std::string(models::valueName(current)));
  const QUrl picker(QStringLiteral("qrc:/qt/qml/Tarvolen/Controls/OptionPickerDialog.qml"));
  auto dialog = ui_kit::showAppDialog(picker, std::move(properties));
  auto picked = co_await std::move(dialog);
  if (!picked || !picked->isValid()) co_return std::nullopt;
  for (auto t : models::enumValues<models::GroupType>())
    if (picked->toString() == editorQ(std::string(models::valueName(t)))) co_return t;
  co_return std::nullopt;
}

}  // namespace

// Members are initialised in the order the header declares them, so scope_ copies `group` before
// initial_ moves from it. Swapping those two declarations would seed the scope with a moved-from
// group.
ProxyGroupEditorState::ProxyGroupEditorState(state::ProviderContainer& root, std::int64_t profileId,
                                             models::ProxyGroup group, ProxyGroupEditorServices services,
                                             QObject* parent)
    : QObject(parent),
      scope_(std::make_unique<state::ProviderContainer>(
          std::vector<state::Override>{state::proxyGroupProvider.overrideWithState(group)}, &root)),
      profileId_(profileId),
      initial_(std::move(group)),
      services_(std::move(services)) {
  // Taken once and never refreshed, unlike values(). A group with id -1 gets three sections here;
  // a stored one gets a fourth, "action".
  layout_ = sections();
  if (!services_.confirm) services_.confirm = defaultConfirm;
  if (!services_.chooseType) services_.chooseType = defaultChooseType;
  if (!services_.showNotice)
    services_.showNotice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  // Reports that arrive while sections() is computing come from the reading itself. Announcing
  // them would make the form read again and could keep that cycle going.
  auto again = [this](const auto&, const auto&) {
    if (!computing_) changedLater();
  };
  subscriptions_.push_back(scope_->listen<models::ProxyGroup>(state::proxyGroupProvider, again));
  subscriptions_.push_back(
      scope_->listen<models::CustomOverwriteDate>(state::customOverwriteDateProvider(profileId_), again));
  // The store is kept while the sheet is open, so its list is there to save into.
  subscriptions_.push_back(scope_->listen<state::AsyncValue<state::ProxyGroupList>>(
      state::proxyGroupsProvider(profileId_), [](const auto&, const auto&) {}));
}

ProxyGroupEditorState::~ProxyGroupEditorState() {
  *alive_ = false;
  // The listeners hold a bare `this`, so they are dropped first, while scope_ and the other
  // members still stand.
  subscriptions_.clear();
}

// Several changes within one turn of the event loop give a single signal: three edits in a row
// queue one call, as the second and third find changePending_ set. The queued call is tied to this
// object and is discarded if the object is destroyed first.
void ProxyGroupEditorState::changedLater() {
  if (changePending_) return;
  changePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the signal, so that a change made by a slot during the emit queues
        // another announcement instead of being lost.
        changePending_ = false;
        emit changed();
      },
      Qt::QueuedConnection);
}

state::KeyedDebouncer& ProxyGroupEditorState::debouncer() const {
  return services_.debouncer ? *services_.debouncer : state::KeyedDebouncer::instance();
}

models::ProxyGroup ProxyGroupEditorState::group() const { return scope_->read(state::proxyGroupProvider); }

bool ProxyGroupEditorState::changedSinceSnapshot() const {
  // Before the first frame nothing can have been edited.
  return snapshot_ && !(*snapshot_ == group());
}

// The transform receives the current group and returns a whole new one; a result equal to the
// current state causes no report, so the form is not told to read again.
void ProxyGroupEditorState::updateGroup(const std::function<models::ProxyGroup(const models::ProxyGroup&)>& transform) {
  scope_->notifier(state::proxyGroupProvider)->updateStateIfChanged(transform);
}

// Later calls keep the first snapshot. Replacing it would make edits already typed count as
// unchanged, and closing would drop them without a question.
void ProxyGroupEditorState::takeSnapshot() {
  if (!snapshot_) snapshot_ = group();
}

QString ProxyGroupEditorState::title() const {
  return group().id == -1 ? texts().addProxyGroup() : texts().editProxyGroup();
}

QVariantList ProxyGroupEditorState::sections() const {
  computing_ = true;
  // Resets the flag on leaving the function by whichever path, an exception included; a flag left
  // set would silence every later change report.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{computing_};
  const models::ProxyGroup g = group();
  auto& s = *scope_;
  auto row = [](const char* key, QString label, const char* kind) {
    return QVariantMap{{QStringLiteral("key"), QLatin1String(key)},
                       {QStringLiteral("label"), label},
                       {QStringLiteral("kind"), QLatin1String(kind)}};
  };
  auto text = [&](const char* key, QString label, GroupTextField f, QString hint) {
    QVariantMap m = row(key, label, "text");
    m[QStringLiteral("value")] = groupTextOf(g, f);
    m[QStringLiteral("hint")] = hint;
    m[QStringLiteral("limit")] = groupTextFieldLimit(f);
    return m;
  };
  auto number = [&](const char* key, QString label, GroupNumberField f) {
    QVariantMap m = row(key, label, "number");
    m[QStringLiteral("value")] = groupNumberOf(g, f);
    m[QStringLiteral("hint")] = texts().optional();
    m[QStringLiteral("limit")] = kGroupNumberFieldLimit;
    return m;
  };
  auto toggleRow = [&](const char* key, QString label, GroupSwitchField f) {
    QVariantMap m = row(key, label, "switch");
    m[QStringLiteral("on")] = groupSwitchOf(g, f);
    return m;
  };
  // An invalid selection outranks "all", which outranks "count". Two valid names with include-all
  // off give status "count" and count 2; with include-all on the status is "all" while count stays
  // 2.
  auto picker = [&](const char* key, QString label, bool valid, bool all, int count, QString abnormal) {
    QVariantMap m = row(key, label, "picker");
    m[QStringLiteral("invalid")] = !valid;
    m[QStringLiteral("invalidText")] = abnormal;
    m[QStringLiteral("status")] = !valid ? QStringLiteral("invalid") : all ? QStringLiteral("all")
                                                                            : QStringLiteral("count");
    m[QStringLiteral("count")] = count;
    return m;
  };
  auto names = [](const std::optional<models::List<std::string>>& l) { return l ? *l : models::List<std::string>(); };
  // The lookup key holds the names themselves, so editing the list leads to the validity state for
  // the new names. A group without a list is checked as an empty one.
  const bool proxiesValid = s.read(state::customOverwriteProxiesIsValidProvider(
      state::NamesKey{profileId_, state::ObjectArg<models::List<std::string>>(names(g.proxies))}));
  const bool useValid = s.read(state::customOverwriteUseIsValidProvider(
      state::NamesKey{profileId_, state::ObjectArg<models::List<std::string>>(names(g.use))}));

  QVariantMap typeRow = row("proxyType", texts().proxyType(), "value");
  typeRow[QStringLiteral("value")] = editorQ(std::string(models::valueName(g.type)));
  QVariantMap iconRow = row("icon", texts().icon(), "value");
  const bool hasIcon = g.icon && !g.icon->empty();
  iconRow[QStringLiteral("value")] = hasIcon ? editorQ(*g.icon) : texts().optional();
  // "absent" tells a missing icon from an empty one: both show the optional text, but an icon of
  // "" has absent false.
  iconRow[QStringLiteral("absent")] = !g.icon.has_value();

  QVariantList general{text("name", texts().name(), GroupTextField::name, texts().inputProxyGroupName()), typeRow,
                       iconRow, toggleRow("hideFromList", texts().hideFromList(), GroupSwitchField::hidden),
                       toggleRow("disableUDP", texts().disableUDP(), GroupSwitchField::disableUDP)};
  QVariantList proxies{
      picker("selectProxies", texts().selectProxies(), proxiesValid, g.includeAllProxies.value_or(false),
             int(names(g.proxies).size()), texts().proxyDetectedAbnormal()),
      picker("selectProxyProviders", texts().selectProxyProviders(), useValid, g.includeAllProviders.value_or(false),
             int(names(g.use).size()), texts().proxyProviderDetectedAbnormal()),
      text("proxyFilter", texts().proxyFilter(), GroupTextField::filter, texts().optional()),
      text("excludeProxyFilter", texts().excludeProxyFilter(), GroupTextField::excludeFilter, texts().optional()),
      text("excludeType", texts().excludeType(), GroupTextField::excludeType, texts().optional()),
      text("expectedStatus", texts().expectedStatus(), GroupTextField::expectedStatus, texts().optional())};
  QVariantList other{text("testUrl", texts().testUrl(), GroupTextField::url, texts().optional()),
                     number("maxFailedTimes", texts().maxFailedTimes(), GroupNumberField::maxFailedTimes),
                     toggleRow("testWhenUsed", texts().testWhenUsed(), GroupSwitchField::lazy),
                     number("testInterval", texts().testInterval(), GroupNumberField::interval)};
  auto section = [](const char* key, QString title, QVariantList rows) {
    return QVariantMap{{QStringLiteral("key"), QLatin1String(key)},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("rows"), rows}};
  };
  QVariantList out{section("general", texts().general(), general), section("proxies", texts().proxies(), proxies),
                   section("other", texts().other(), other)};
  // Only a stored group can be deleted.
  if (g.id != -1) out.push_back(section("action", texts().action(), {row("delete", texts().delete_(), "action")}));
  return out;
}

// Flattens the sections, so row keys must stay unique across all of them; a repeated key would
// hide the earlier row.
QVariantMap ProxyGroupEditorState::values() const {
  QVariantMap out;
  for (const auto& section : sections())
    for (const auto& row : section.toMap()[QStringLiteral("rows")].toList())
      out[row.toMap()[QStringLiteral("key")].toString()] = row;
  return out;
}

void ProxyGroupEditorState::setText(const QString& key, const QString& text) {
  if (auto f = textFieldOf(key)) updateGroup([&](const models::ProxyGroup& g) { return withGroupText(g, *f, text); });
}

void ProxyGroupEditorState::setNumber(const QString& key, const QString& text) {
  if (auto f = numberFieldOf(key))
    updateGroup([&](const models::ProxyGroup& g) { return withGroupNumber(g, *f, text); });
}

void ProxyGroupEditorState::toggle(const QString& key) {
  if (auto f = switchFieldOf(key))
    updateGroup([&](const models::ProxyGroup& g) { return withGroupSwitchFlipped(g, *f); });
}

void ProxyGroupEditorState::setIcon(const QVariant& result) {
  if (!result.isValid() || result.isNull()) return;
  const std::string icon = result.toString().toStdString();
  updateGroup([&](const models::ProxyGroup& g) {
    auto next = g;
    next.icon = icon;
    return next;
  });
}

// A call made while another action runs is dropped, not queued, so a second tap on save does
// nothing. An exception becomes a notice and leaves `close` false: the sheet stays open and busy_
// is released.
template <class Make>
void ProxyGroupEditorState::run(Make make) {
  if (busy_) return;
  busy_ = true;
  emit busyChanged();
  // The lambda captures nothing and takes everything as parameters, because a coroutine copies its
  // parameters into its frame, whereas captures would die with the temporary lambda at the end of
  // this statement. Keeping `make` in the frame also keeps chooseType's captures valid while its
  // dialog is open.
  [](ProxyGroupEditorState* self, std::weak_ptr<bool> alive, Make make) -> QCoro::Task<void> {
    bool close = false;
    try {
      auto task = make(self);
      close = co_await std::move(task);
    } catch (const std::exception& e) {
      if (isAlive(alive)) self->services_.showNotice(QString::fromUtf8(e.what()));
    }
    if (!isAlive(alive)) co_return;
    self->busy_ = false;
    emit self->busyChanged();
    if (close) emit self->closeRequested();
  }(this, alive_, std::move(make));
}

void ProxyGroupEditorState::chooseType() {
  const models::GroupType current = group().type;
  auto choose = services_.chooseType;
  run([current, choose](ProxyGroupEditorState* self) -> QCoro::Task<bool> {
    std::weak_ptr<bool> alive = self->alive_;
    auto picked = co_await choose(current);
    if (picked && isAlive(alive)) {
      const models::GroupType t = *picked;
      self->updateGroup([t](const models::ProxyGroup& g) {
        auto next = g;
        next.type = t;
        return next;
      });
    }
    co_return false;
  });
}

// The draft's result decides the rest: true closes the sheet, false leaves it open for correction.
void ProxyGroupEditorState::saveAndClose() {
  run([](ProxyGroupEditorState* self) { return self->saveProxyGroupDraft(); });
}

void ProxyGroupEditorState::requestClose() {
  run([](ProxyGroupEditorState* self) { return self->closeProxyGroupEditor(); });
}

// With unsaved changes two questions follow each other: leave at all, then save or not. It awaits
// closeProxyGroupEditor directly, since requestClose would go through run() and be dropped while
// busy_ is set.
void ProxyGroupEditorState::confirmExitThenClose() {
  run([](ProxyGroupEditorState* self) -> QCoro::Task<bool> {
    std::weak_ptr<bool> alive = self->alive_;
    auto confirm = self->services_.confirm;
    if (!co_await confirm(texts().confirmExitWindow(), true)) co_return false;
    if (!isAlive(alive)) co_return false;
    co_return co_await self->closeProxyGroupEditor();
  });
}

void ProxyGroupEditorState::deleteGroup() {
  run([](ProxyGroupEditorState* self) { return self->deleteProxyGroup(); });
}

QCoro::Task<bool> ProxyGroupEditorState::saveProxyGroupDraft() {
  std::weak_ptr<bool> alive = alive_;
  auto confirm = services_.confirm;
  // A copy, so the fresh id below stays out of the scope: after a refused duplicate name the
  // edited group is still new, and the title still says so.
  models::ProxyGroup g = group();
  if (g.name.empty()) {
    co_await confirm(texts().proxyGroupNameEmpty(), false);
    co_return false;
  }
  // The edited group keeps -1; each save of a new group takes a fresh id.
  if (g.id == -1) {
    auto id = models::nextSnowflakeId();
    // When started through run(), this surfaces as a notice and the sheet stays open.
    if (!id) throw std::runtime_error(id.error().message);
    g.id = *id;
  }
  auto notice = services_.showNotice;
  auto store = scope_->notifier(state::proxyGroupsProvider(profileId_));
  const bool saved = store->upsertProxyGroup(g, [notice](const std::string& e) { notice(QString::fromStdString(e)); });
  if (saved) co_return true;
  co_await confirm(texts().proxyGroupNameDuplicate(), false);
  co_return false;
}

// Without a snapshot, or with edits undone back to it, this finishes without asking. Declining the
// question discards the edits and still returns true; accepting it makes closing depend on the
// save, so an empty name keeps the sheet open.
QCoro::Task<bool> ProxyGroupEditorState::closeProxyGroupEditor() {
  if (!changedSinceSnapshot()) co_return true;
  std::weak_ptr<bool> alive = alive_;
  auto confirm = services_.confirm;
  const bool save = co_await confirm(texts().dataChangedSave(), true);
  if (!isAlive(alive)) co_return false;
  if (!save) co_return true;
  co_return co_await saveProxyGroupDraft();
}

QCoro::Task<bool> ProxyGroupEditorState::deleteProxyGroup() {
  std::weak_ptr<bool> alive = alive_;
  auto confirm = services_.confirm;
  if (!co_await confirm(texts().confirmDeleteProxyGroup(), true)) co_return false;
  if (!isAlive(alive)) co_return false;
  auto notice = services_.showNotice;
  // The name the group had when the sheet opened: a typed, unsaved name plays no part.
  scope_->notifier(state::proxyGroupsProvider(profileId_))
      ->removeProxyGroup(initial_.name, [notice](const std::string& e) { notice(QString::fromStdString(e)); });
  co_return true;
}

}  // namespace tarvolen::editors
