/*
 * Keeps two search states: pageSearch_ is what the page last supplied, appBar_ what the title bar
 * shows now, query included. Entering and leaving search goes through updateAppBarSearch and
 * changes only appBar_; the typed text lives apart in searchText_ and reaches the page through
 * notifySearch. ScrollToEndState works on its own: it asks the view to scroll by signal, and the
 * view answers with scrollFinished, which lifts the busy mark that mutes userScroll.
 */
#include "app/ui_kit/page_scaffold_state.h"

#include "app/ui_kit/dialog_states.h"

namespace tarvolen::ui_kit {

QString AppBarSearchState::toString() const {
  return QStringLiteral("AppBarSearchState(onSearch: %1, autoAddSearch: %2, query: %3)")
      .arg(onSearch ? QStringLiteral("function") : QStringLiteral("null"),
           autoAddSearch ? QStringLiteral("true") : QStringLiteral("false"), query.value_or(QStringLiteral("null")));
}

QString AppBarState::toString() const {
  return QStringLiteral("AppBarState(actions: [], searchState: %1, editState: null)")
      .arg(searchState ? searchState->toString() : QStringLiteral("null"));
}

void PageScaffoldState::publish(std::optional<AppBarSearchState> s) {
  appBar_ = AppBarState{std::move(s)};
  emit appBarChanged();
}

void PageScaffoldState::setPageSearchState(std::optional<AppBarSearchState> s) {
  // Compared with the page's last state, not the bar's, so a rebuild with the same callback during
  // a search leaves the query alone. Equality goes by onSearchId, as std::function objects cannot
  // be compared.
  if (s == pageSearch_) return;
  pageSearch_ = s;
  publish(std::move(s));
}

void PageScaffoldState::updateAppBarSearch(
    const std::function<Update(const std::optional<AppBarSearchState>&)>& updater) {
  Update next = updater(appBar_.searchState);
  if (auto* s = std::get_if<std::optional<AppBarSearchState>>(&next)) {
    publish(std::move(*s));
  } else {
    // Unchanged still republishes the current state, so appBarChanged follows every update.
    publish(appBar_.searchState);
  }
}

bool PageScaffoldState::showSearchButton() const {
  return !searching() && appBar_.searchState && pageSearch_ && pageSearch_->autoAddSearch;
}

void PageScaffoldState::notifySearch(const QString& text) {
  if (appBar_.searchState && appBar_.searchState->onSearch) appBar_.searchState->onSearch(text);
  emit search(text);
}

void PageScaffoldState::setSearchText(const QString& t) {
  const QString capped = capText(t, kSearchMaxLength);
  // Compared after capping: input whose capped form equals the current text emits nothing and does
  // not reach the page.
  if (capped == searchText_) return;
  searchText_ = capped;
  emit searchTextChanged();
  notifySearch(searchText_);
}

void PageScaffoldState::setLoading(bool v) {
  if (v == loading_) return;
  loading_ = v;
  emit loadingChanged();
}

void PageScaffoldState::setSearchCallback(const QJSValue& fn) {
  jsOnSearch_ = fn;
  if (!fn.isCallable()) {
    setPageSearchState(std::nullopt);
    return;
  }
  // The lowest bit is forced on in the id below, so it can never equal 0, the default id of a
  // state that was given none.
  AppBarSearchState s;
  s.onSearch = [fn](const QString& text) {
    QJSValue f = fn;
    f.call({QJSValue(text)});
  };
  // The same function text is the same callback: a page rebuilt with it keeps its search mode.
  s.onSearchId = static_cast<quintptr>(qHash(fn.toString())) | 1;
  setPageSearchState(std::move(s));
}

void PageScaffoldState::enterSearch() {
  updateAppBarSearch([](const std::optional<AppBarSearchState>& s) -> Update {
    if (!s) return std::optional<AppBarSearchState>();
    // An empty string, not nullopt, is what makes searching() true.
    return std::optional(s->withQuery(QString()));
  });
}

// With "abc" typed, the first press empties the text and sends an empty search while search mode
// stays on; the second finds no text and drops the query. The callback survives in the state, so
// search can be entered again.
void PageScaffoldState::closePressed() {
  if (!searchText_.isEmpty()) {
    searchText_.clear();
    emit searchTextChanged();
    notifySearch(QString());
    return;
  }
  updateAppBarSearch([](const std::optional<AppBarSearchState>& s) -> Update {
    if (!s) return std::optional<AppBarSearchState>();
    return std::optional(s->withQuery(std::nullopt));
  });
}

void PageScaffoldState::leaveSearch() {
  if (!searchText_.isEmpty()) {
    searchText_.clear();
    emit searchTextChanged();
  }
  // Sent even when nothing was typed, and before the query is dropped, so listeners still see
  // searching() as true.
  notifySearch(QString());
  updateAppBarSearch([](const std::optional<AppBarSearchState>& s) -> Update {
    if (!s) return std::optional<AppBarSearchState>();
    return std::optional(s->withQuery(std::nullopt));
  });
}

bool PageScaffoldState::backAction() {
  if (!searching()) return true;
  leaveSearch();
  return false;
}

void PageScaffoldState::addKeyword(const QString& k) {
  if (keywords_.contains(k)) return;
  keywords_.append(k);
  emit keywordsChanged();
}

void PageScaffoldState::removeKeyword(const QString& k) {
  if (!keywords_.removeOne(k)) return;
  emit keywordsChanged();
}

void PageScaffoldState::userScrolled(double delta) {
  const bool visible = delta <= 0;
  // A delta of 0 has no direction and is ignored. A delta of 12 hides the button; another 12
  // changes nothing and emits nothing.
  if (delta == 0 || visible == fabVisible_) return;
  fabVisible_ = visible;
  emit fabVisibleChanged();
}

// ScrollToEndState

void ScrollToEndState::setAutoScrollToEnd(bool on) {
  if (on == auto_) return;
  auto_ = on;
  emit autoScrollToEndChanged();
  if (on) {
    // Set before the request, so that scrolls it causes are already muted in userScrolled. Only
    // scrollFinished clears it.
    busy_ = true;
    emit busyChanged();
    emit scrollToEndRequested();
  }
}

void ScrollToEndState::setItems(const QVariantList& items) {
  const bool differ = items != items_;
  // Stored even while auto-scroll is off, so that the next comparison is with the latest list.
  items_ = items;
  if (auto_ && differ) emit scrollToEndRequested();
}

void ScrollToEndState::entriesChanged() {
  if (auto_) emit scrollToEndRequested();
}

void ScrollToEndState::scrollFinished() {
  if (!busy_) return;
  busy_ = false;
  emit busyChanged();
}

void ScrollToEndState::userScrolled() {
  if (!busy_) emit userScroll();
}

}  // namespace tarvolen::ui_kit
