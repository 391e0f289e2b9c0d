/*
 * Holds the state of two reorderable lists with row selection. ListEditorState works on its own
 * copy of the caller's items: setItems loads them, edits change entries_ alone, and result gives
 * the list back while initial_ stays for reset. OnDemandState keeps no draft: moves and deletions
 * are written to excludeSSIDsProvider, whose listener brings the new list back into list_. Both
 * keep the selection in a PageSelection under a random page key, by text rather than by position,
 * so a selected row stays selected when it moves.
 */
#include "app/editors/lists/list_editor_state.h"

#include <algorithm>

#include "app/core_link/random_id.h"
#include "app/l10n/app_localizations.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::editors {

namespace {
const l10n::LocalizedMessages& editorTexts() { return l10n::currentAppLocalizations(); }
const QString kKey = QStringLiteral("key");
const QString kValue = QStringLiteral("value");
}  // namespace

// ListEditorState

ListEditorState::ListEditorState(QObject* parent) : ListEditorState(*state::qml::stateContainer(), parent) {}

ListEditorState::ListEditorState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container), pageKey_(corelink::newRandomId().toStdString()),
      selection_(std::make_unique<PageSelection>(container, pageKey_)) {
  selectionWatch_ = selection_->listen([this] { emit changed(); });
}

ListEditorState::~ListEditorState() = default;

// The mode must be set before setItems: it decides how each item is read, and entries already
// loaded aren't converted.
void ListEditorState::setKeyValue(bool on) {
  if (on == keyValue_) return;
  keyValue_ = on;
  emit changed();
}

void ListEditorState::setItems(const QVariantList& items) {
  entries_.clear();
  for (const QVariant& v : items) {
    Entry e;
    if (keyValue_) {
      const QVariantMap m = v.toMap();
      e.key = m.value(kKey).toString();
      e.value = m.value(kValue).toString();
    } else {
      e.key = v.toString();
    }
    e.id = nextId_++;
    entries_.push_back(std::move(e));
  }
  initial_ = entries_;
  selection_->clear();
  emit changed();
}

QVariantList ListEditorState::result() const {
  QVariantList out;
  for (const Entry& e : entries_) {
    if (keyValue_) out.push_back(QVariantMap{{kKey, e.key}, {kValue, e.value}});
    else out.push_back(e.key);
  }
  return out;
}

// Rows with the same text are selected together, since the selection knows only the text and
// setItems doesn't drop duplicates.
bool ListEditorState::selected(const Entry& e) const { return selection_->contains(e.key.toStdString()); }

QVariantList ListEditorState::rows() const {
  QVariantList out;
  int i = 0;
  for (const Entry& e : entries_)
    out.push_back(QVariantMap{{QStringLiteral("index"), i++}, {kKey, e.key}, {kValue, e.value},
                              {QStringLiteral("selected"), selected(e)}});
  return out;
}

bool ListEditorState::hasSelection() const { return !selection_->empty(); }

// Compares position by position, so a move counts as a change. The list page compares text: "a"
// edited to "c" and back to "a" is no change. Key-value pages compare ids, and an applied edit
// gives a new id, so the same round trip still leaves something to reset. While rows are selected
// the answer is false.
bool ListEditorState::canReset() const {
  if (hasSelection()) return false;
  if (entries_.size() != initial_.size()) return true;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const bool same = keyValue_ ? entries_[i].id == initial_[i].id : entries_[i].key == initial_[i].key;
    if (!same) return true;
  }
  return false;
}

std::vector<std::string> ListEditorState::selectionTexts() const {
  std::vector<std::string> all;
  for (const Entry& e : entries_) all.push_back(e.key.toStdString());
  return all;
}

void ListEditorState::toggle(int index) {
  if (index < 0 || index >= count()) return;
  selection_->toggle(entries_[std::size_t(index)].key.toStdString());
}

void ListEditorState::selectAll() { selection_->selectAll(selectionTexts()); }

void ListEditorState::deleteSelected() {
  std::vector<Entry> kept;
  // The filter must run before the selection is cleared, since selected reads it.
  for (const Entry& e : entries_)
    if (!selected(e)) kept.push_back(e);
  entries_ = std::move(kept);
  selection_->clear();
  emit changed();
}

void ListEditorState::move(int from, int to) {
  auto next = moveListItem(entries_, from, to);
  if (from == to || next.size() != entries_.size()) return;
  entries_ = std::move(next);
  emit changed();
}

int ListEditorState::dropIndex(int oldIndex, double centerY, double rowHeight) const {
  return reorderDropIndex(oldIndex, centerY, rowHeight, count());
}

// With rows selected, a call only clears the selection and returns false, so leaving the page
// takes a second call.
bool ListEditorState::leave() {
  if (!hasSelection()) return true;
  selection_->clear();
  return false;
}

// An empty result means the text may be used. Both modes compare the key field, where the list
// page holds its text. With entries "a" and "b", editing "a" accepts "a" and "c" but refuses "b".
QString ListEditorState::checkText(const QString& text, int editedIndex) const {
  const bool editing = editedIndex >= 0 && editedIndex < count();
  if (editing && entries_[std::size_t(editedIndex)].key == text) return {};
  const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == text; });
  if (!taken) return {};
  return editorTexts().existsTip(keyValue_ ? editorTexts().key() : editorTexts().value());
}

// Takes a list of exactly key and value on key-value pages, or a plain text on the list page. An
// index outside the list, such as -1, adds at the end; a null answer, an empty field or a text
// already taken changes nothing.
void ListEditorState::applyEdit(int index, const QVariant& dialogResult) {
  if (!dialogResult.isValid() || dialogResult.isNull()) return;
  Entry e;
  if (keyValue_) {
    const QVariantList pair = dialogResult.toList();
    if (pair.size() != 2) return;
    e.key = pair[0].toString();
    e.value = pair[1].toString();
  } else {
    e.key = dialogResult.toString();
  }
  if (e.key.isEmpty() || (keyValue_ && e.value.isEmpty())) return;
  const bool editing = index >= 0 && index < count();
  if (!checkText(e.key, editing ? index : -1).isEmpty()) return;
  if (editing) {
    Entry& at = entries_[std::size_t(index)];
    // An edited entry is a new entry; on the list page its text alone counts.
    if (at.key == e.key && at.value == e.value && !keyValue_) return;
    // The fresh id is what lets canReset see the edit on key-value pages.
    e.id = nextId_++;
    at = std::move(e);
  } else {
    e.id = nextId_++;
    entries_.push_back(std::move(e));
  }
  emit changed();
}

void ListEditorState::reset() {
  entries_ = initial_;
  emit changed();
}

// OnDemandState

OnDemandState::OnDemandState(QObject* parent) : OnDemandState(*state::qml::stateContainer(), parent) {}

OnDemandState::OnDemandState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container), pageKey_(corelink::newRandomId().toStdString()),
      selection_(std::make_unique<PageSelection>(container, pageKey_)) {
  bind();
}

OnDemandState::~OnDemandState() { *alive_ = false; }

void OnDemandState::bind() {
  auto& c = *container_;
  // Read once for the first rows; later lists arrive through the listener, which also announces
  // them.
  list_ = c.read(state::excludeSSIDsProvider).items();
  subscriptions_.push_back(c.listen<models::List<std::string>>(
      state::excludeSSIDsProvider, [this](const auto&, const models::List<std::string>& next) {
        list_ = next.items();
        emit changed();
      }));
  subscriptions_.push_back(selection_->listen([this] { emit changed(); }));
}

QVariantList OnDemandState::rows() const {
  QVariantList out;
  int i = 0;
  for (const auto& s : list_)
    out.push_back(QVariantMap{{QStringLiteral("index"), i++}, {kKey, QString::fromStdString(s)},
                              {QStringLiteral("selected"), selection_->contains(s)}});
  return out;
}

bool OnDemandState::hasSelection() const { return !selection_->empty(); }

// Hands the provider a whole new list, ignoring the previous value. list_ isn't set here; it
// follows through the listener in bind.
void OnDemandState::store(std::vector<std::string> next) {
  container_->notifier(state::excludeSSIDsProvider)->updateStateIfChanged([&](const auto&) {
    return models::List<std::string>(std::move(next));
  });
}

void OnDemandState::toggle(int index) {
  if (index >= 0 && index < count()) selection_->toggle(list_[std::size_t(index)]);
}

void OnDemandState::selectAll() { selection_->selectAll(list_); }

void OnDemandState::deleteSelected() {
  std::vector<std::string> kept;
  // kept depends on the selection, so clearing that comes last.
  for (const auto& s : list_)
    if (!selection_->contains(s)) kept.push_back(s);
  store(std::move(kept));
  selection_->clear();
}

void OnDemandState::move(int from, int to) { store(moveListItem(list_, from, to)); }

int OnDemandState::dropIndex(int oldIndex, double centerY, double rowHeight) const {
  return reorderDropIndex(oldIndex, centerY, rowHeight, count());
}

// An index outside the list passes no SSID; otherwise the text is copied, so the task doesn't
// depend on list_ staying unchanged.
void OnDemandState::edit(int index) {
  std::optional<std::string> ssid;
  if (index >= 0 && index < count()) ssid = list_[std::size_t(index)];
  auto task = editExcludedSsid(*container_, std::move(ssid));
  (void)task;
}

bool OnDemandState::back() {
  if (!hasSelection()) return true;
  selection_->clear();
  return false;
}

}  // namespace tarvolen::editors
