// The state behind the proxies page: its frame (title, menu, locate and delay-test actions, the search), the tab
// body (tab names, the selected tab, one card model per group grid), the one-list body (the flat row model, its
// extents and header offsets, the pinned header) and the node and group actions both bodies share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/models/core_data.h"
#include "app/screens/proxies/proxies_geometry.h"
#include "app/screens/proxies/proxy_cards.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"
#include "app/ui_kit/icons/delay_test_button.h"
#include "app/ui_kit/metrics/text_metrics.h"

namespace tarvolen::state {
class NodeActions;
class ProxiesTabUpkeep;
}  // namespace tarvolen::state

namespace tarvolen::screens::proxies {

class ProxiesPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool isTab READ isTab NOTIFY changed)
  Q_PROPERTY(bool hasProviders READ hasProviders NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // The narrow layout (the chooser button points down there, right elsewhere).
  Q_PROPERTY(bool narrow READ narrow NOTIFY changed)
  Q_PROPERTY(bool hasGroups READ hasGroups NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QString delayTestText READ delayTestText NOTIFY changed)
  Q_PROPERTY(QVariantList menuEntries READ menuEntries NOTIFY changed)
  Q_PROPERTY(QStringList tabNames READ tabNames NOTIFY changed)
  Q_PROPERTY(int tabIndex READ tabIndex NOTIFY changed)
  Q_PROPERTY(QString currentGroupName READ currentGroupName NOTIFY changed)
  Q_PROPERTY(int columns READ columns NOTIFY changed)
  Q_PROPERTY(int cardType READ cardType NOTIFY changed)
  Q_PROPERTY(int iconStyle READ iconStyle NOTIFY changed)
  Q_PROPERTY(double cardHeight READ cardHeight NOTIFY changed)
  Q_PROPERTY(double headerHeight READ headerHeight NOTIFY changed)
  // The floating "Delay Test" while its test runs, and the groups whose header test runs.
  Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)
  Q_PROPERTY(QStringList testingGroups READ testingGroups NOTIFY testingChanged)
  Q_PROPERTY(ProxiesListModel* listRows READ listRows CONSTANT)
  Q_PROPERTY(int stickyIndex READ stickyIndex NOTIFY stickyChanged)
  Q_PROPERTY(double stickyOffset READ stickyOffset NOTIFY stickyChanged)
  // What the pinned header shows; it follows the list's content as well as the pinned index.
  Q_PROPERTY(QVariantMap stickyHeader READ stickyHeader NOTIFY stickyHeaderChanged)

 public:
  explicit ProxiesPageState(QObject* parent = nullptr);
  // A test's container and node actions (the application's when null).
  ProxiesPageState(state::ProviderContainer& container, state::NodeActions* actions, QObject* parent = nullptr);
  ~ProxiesPageState() override;

  QString title() const;
  bool isTab() const { return isTab_; }
  bool hasProviders() const { return hasProviders_; }
  bool loading() const { return loading_; }
  bool narrow() const { return narrow_; }
  bool hasGroups() const { return !groups_.empty(); }
  QString emptyText() const;
  QString delayTestText() const;
  QVariantList menuEntries() const;
  QStringList tabNames() const { return tabNames_; }
  int tabIndex() const;
  QString currentGroupName() const { return currentGroupName_; }
  int columns() const { return static_cast<int>(columns_); }
  int cardType() const { return static_cast<int>(cardType_); }
  int iconStyle() const { return static_cast<int>(iconStyle_); }
  double cardHeight() const { return cardHeight_; }
  double headerHeight() const { return headerHeight_; }
  bool testing() const { return busy_->floating; }
  QStringList testingGroups() const;
  ProxiesListModel* listRows() { return &listRows_; }
  int stickyIndex() const { return sticky_ ? sticky_->currentIndex : -1; }
  double stickyOffset() const { return sticky_ ? sticky_->offset : 0; }
  QVariantMap stickyHeader() const { return stickyHeader_; }
  const ListLayout& listLayout() const { return layout_; }
  const std::vector<models::Group>& shownGroups() const { return groups_; }
  // Changes of the pinned header published so far (what a scroll must not cause without a change).
  int stickyPublications() const { return stickyPublications_; }

  // The search field's text into the proxies query.
  Q_INVOKABLE void search(const QString& text);
  // A tap on (or swipe to) a tab; the group is stored after the next frame.
  Q_INVOKABLE void selectTab(int index);
  // A chip of the group chooser: the tab moves there and the group becomes current.
  Q_INVOKABLE void chooseGroup(const QString& name);
  // The card model of one group's grid (kept for the page's life).
  Q_INVOKABLE QObject* groupCards(const QString& groupName);
  // The key a group grid keeps its scroll position under for the run: profile id (or "null"), "_proxiesTabList_"
  // and the group name.
  Q_INVOKABLE QString gridStorageKey(const QString& groupName) const;
  Q_INVOKABLE double savedScroll(const QString& key) const;
  Q_INVOKABLE void saveScroll(const QString& key, double position);
  // The tab grid's locate target for its scroll extent, or undefined.
  Q_INVOKABLE QVariant tabLocateTarget(double maxExtent) const;

  // The tab strip: it overflows while it can scroll, and keeps room for the chooser button meanwhile.
  Q_INVOKABLE bool tabStripOverflows(double maxExtent) const { return proxies::tabStripOverflows(maxExtent); }
  Q_INVOKABLE double tabStripRightMargin(bool overflow) const { return proxies::tabStripRightMargin(overflow); }

  // The one-list geometry: the scroll extent for a viewport, items at and offsets of positions.
  Q_INVOKABLE double listMaxExtent(double viewport) const;
  Q_INVOKABLE int itemAtOffset(double p) const;
  Q_INVOKABLE double itemOffset(int item) const;
  // Publishes the pinned header for the scroll position (nothing when it is the same).
  Q_INVOKABLE void updateStickyHeader(double p);
  // Folds or unfolds a group; the answer is the jump that keeps its header visible first, or undefined.
  Q_INVOKABLE QVariant toggleGroup(const QString& groupName, double p, double viewport);
  // The header's locate button: the list target for the group's selected node.
  Q_INVOKABLE double listLocateTarget(const QString& groupName, double viewport) const;

  // Node cards: a tap picks the node; the delay part tests it.
  Q_INVOKABLE void pickNode(const QString& groupName, const QString& groupType, const QString& node);
  Q_INVOKABLE void testNode(const QString& node, const QString& testUrl);
  // The floating "Delay Test": the kit's button turns and the group the tab body shows is tested; nothing
  // without a tab body, nothing while the button turns.
  Q_INVOKABLE void pressDelayTest();
  // A header's delay button: its own group; nothing while that header's test runs.
  Q_INVOKABLE void testGroup(const QString& groupName);

 signals:
  void changed();
  void testingChanged();
  void stickyChanged();
  void stickyHeaderChanged();
  // The tab body's controller moved (or was replaced): the view follows.
  void tabMoved(int index);
  // The user left the page: the frame ends its search.
  void endSearchRequested();
  // A delay test started here has ended.
  void testFinished(const QString& groupName);

 private:
  void bind();
  void makeDelayButton();
  void rebuild();
  void followStyle();
  void rebuildList();
  void rebuildTabs();
  void refreshStickyHeader();
  state::NodeActions* actions() const;
  // The group the tab body shows, tested with the floating button's flag set.
  QCoro::Task<void> testShownGroup();

  state::ProviderContainer* container_ = nullptr;
  state::NodeActions* actions_ = nullptr;
  std::vector<state::Subscription> subscriptions_;
  std::unique_ptr<state::ProxiesTabUpkeep> upkeep_;
  int controllersSeen_ = 0;

  bool isTab_ = false;
  bool hasProviders_ = false;
  bool loading_ = false;
  bool narrow_ = false;
  models::ProxyCardType cardType_ = models::ProxyCardType::expand;
  models::ProxiesIconStyle iconStyle_ = models::ProxiesIconStyle::standard;
  std::int64_t columns_ = 2;
  double cardHeight_ = 0;
  double headerHeight_ = 0;
  std::vector<models::Group> groups_;
  models::Set<std::string> unfolded_;
  QStringList tabNames_;
  QString currentGroupName_;
  std::map<QString, std::unique_ptr<ProxyCardModel>> gridModels_;
  ListLayout layout_;
  ProxiesListModel listRows_;
  std::optional<HeaderSelectorState> sticky_;
  QVariantMap stickyHeader_;
  int stickyPublications_ = 0;
  double lastScroll_ = 0;

  // The re-entry flags of the floating button and of each header; a test outliving the page still clears them.
  struct BusyFlags {
    bool floating = false;
    std::map<std::string, bool> headers;
  };
  std::shared_ptr<BusyFlags> busy_ = std::make_shared<BusyFlags>();
  std::unique_ptr<ui_kit::TextMetrics> metrics_;
  std::unique_ptr<ui_kit::DelayTestButtonState> delayButton_;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::screens::proxies
