// The state of the page frame: its title bar's search mode, the keyword chips, the loading bar and the floating
// action's visibility. The view (PageScaffold.qml) binds to it; the search callbacks are the page's.
#pragma once

#include <functional>
#include <optional>
#include <variant>

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

// Search for a page: `query` none = not in search mode.
struct AppBarSearchState {
  std::function<void(const QString&)> onSearch;
  bool autoAddSearch = true;
  std::optional<QString> query;
  // Pages compare their callbacks by identity: the same id for the same callback.
  quintptr onSearchId = 0;

  bool operator==(const AppBarSearchState& o) const {
    return onSearchId == o.onSearchId && autoAddSearch == o.autoAddSearch && query == o.query;
  }
  AppBarSearchState withQuery(std::optional<QString> q) const {
    AppBarSearchState s = *this;
    s.query = std::move(q);
    return s;
  }
  QString toString() const;
};

// What the title bar rebuilds from (actions and editState are always empty here).
struct AppBarState {
  std::optional<AppBarSearchState> searchState;
  bool operator==(const AppBarState&) const = default;
  QString toString() const;
};

class PageScaffoldState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool searchEnabled READ searchEnabled NOTIFY appBarChanged)
  Q_PROPERTY(bool searching READ searching NOTIFY appBarChanged)
  Q_PROPERTY(bool showSearchButton READ showSearchButton NOTIFY appBarChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(QStringList keywords READ keywords NOTIFY keywordsChanged)
  Q_PROPERTY(bool loading READ loading WRITE setLoading NOTIFY loadingChanged)
  Q_PROPERTY(bool fabVisible READ fabVisible NOTIFY fabVisibleChanged)

 public:
  static constexpr int kSearchMaxLength = 256;
  // The "unchanged" answer of an updater.
  struct Unchanged {};
  using Update = std::variant<Unchanged, std::optional<AppBarSearchState>>;

  explicit PageScaffoldState(QObject* parent = nullptr) : QObject(parent) {}

  // The page (re)built with this search state: a different one replaces the title bar's state.
  void setPageSearchState(std::optional<AppBarSearchState> s);
  const AppBarState& appBarState() const { return appBar_; }
  // updateAppBarSearch: the updater's answer becomes the search state, unless it is Unchanged.
  void updateAppBarSearch(const std::function<Update(const std::optional<AppBarSearchState>&)>& updater);

  bool searchEnabled() const { return appBar_.searchState.has_value(); }
  bool searching() const { return appBar_.searchState && appBar_.searchState->query.has_value(); }
  bool showSearchButton() const;
  QString searchText() const { return searchText_; }
  // Capped at 256 characters; onSearch hears the whole text after every change.
  void setSearchText(const QString& t);
  QStringList keywords() const { return keywords_; }
  bool loading() const { return loading_; }
  void setLoading(bool v);
  bool fabVisible() const { return fabVisible_; }
  // For the views: a function (text) as the page's onSearch hands the page a search state; anything else, none.
  Q_INVOKABLE void setSearchCallback(const QJSValue& fn);

  // The search button: enters search mode with an empty query.
  Q_INVOKABLE void enterSearch();
  // The close button: clears a non-empty text first, leaves search mode when already empty.
  Q_INVOKABLE void closePressed();
  // The back arrow in search mode.
  Q_INVOKABLE void leaveSearch();
  // The back action: true when the page may close (not in search mode); in search mode it leaves search instead.
  Q_INVOKABLE bool backAction();
  Q_INVOKABLE void addKeyword(const QString& k);
  Q_INVOKABLE void removeKeyword(const QString& k);
  // A user scroll: towards the end hides the floating action, towards the start shows it.
  Q_INVOKABLE void userScrolled(double delta);

 signals:
  void appBarChanged();
  void searchTextChanged();
  void keywordsChanged();
  void loadingChanged();
  void fabVisibleChanged();
  // Hands the text to the page's onSearch (also for the views' own listeners).
  void search(const QString& text);

 private:
  void publish(std::optional<AppBarSearchState> s);
  void notifySearch(const QString& text);

  AppBarState appBar_;
  std::optional<AppBarSearchState> pageSearch_;
  QString searchText_;
  QStringList keywords_;
  bool loading_ = false;
  bool fabVisible_ = true;
  QJSValue jsOnSearch_;
};

// Keeps a live list at its end while auto-scroll is on, and tells the page about scrolls made by hand.
class ScrollToEndState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd WRITE setAutoScrollToEnd NOTIFY autoScrollToEndChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  explicit ScrollToEndState(QObject* parent = nullptr) : QObject(parent) {}

  bool autoScrollToEnd() const { return auto_; }
  // Off to on: a scroll to the end marked busy, so that it is not taken for the user's.
  void setAutoScrollToEnd(bool on);
  bool busy() const { return busy_; }
  // The list's entries after a rebuild: while on, a list that differs element by element scrolls again.
  Q_INVOKABLE void setItems(const QVariantList& items);
  // The same for a list model: its rows changed (an append to a full bounded list shifts every row).
  Q_INVOKABLE void entriesChanged();
  // The view's scroll finished (or was not needed).
  Q_INVOKABLE void scrollFinished();
  // A user scroll: tells the page unless it is the view's own.
  Q_INVOKABLE void userScrolled();
  // Whether the view must animate (not when already at the end).
  Q_INVOKABLE static bool needsScroll(double position, double maxExtent) { return position < maxExtent - 0.5; }

 signals:
  void autoScrollToEndChanged();
  void busyChanged();
  // The view scrolls to the end after the next frame.
  void scrollToEndRequested();
  // The page's onUserScroll.
  void userScroll();

 private:
  bool auto_ = false;
  bool busy_ = false;
  QVariantList items_;
};

}  // namespace tarvolen::ui_kit
