// The Mine page over the panel session: which body shows, the Refresh action, the account card's fields and what
// they draw, the quick-access tiles and their grid, the card's renewal and reset, and sign-out. The card and the
// tiles are plain functions of the session state and the service configuration.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/account/panel_records.h"
#include "app/state/container/async_value.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

// The account card as the Mine page builds it, with what its header and body then show.
struct AccountPlanCardFields {
  QString title;
  QString planBadge;
  std::optional<QDateTime> expiresAt;
  QString balanceText;
  QString commissionText;
  QString usedText;
  QString totalText;
  double usedRatio = 0;
  bool hasActiveSubscription = false;
  bool subscriptionReady = false;
  bool trafficExhausted = false;
  bool hasPrimaryAction = false;       // renew or buy: offered only with a ready subscription section
  std::optional<PlanPrice> resetOffer;  // the reset action is offered with it

  QString statusLabel() const;  // "Expires on" or "Status"
  QString statusValue() const;  // "—", the date, "Never expires" or "Not activated"
  bool showsInfoBox() const { return !hasActiveSubscription && subscriptionReady; }
  bool showsUsage() const { return hasActiveSubscription; }
  bool showsPrompt() const { return trafficExhausted; }
  bool showsPrimaryButton() const { return !trafficExhausted; }
  bool showsResetButton() const { return !trafficExhausted && resetOffer.has_value(); }
  QString primaryText() const;  // "Renew subscription" or "Purchase a plan now"
  // The usage text and bar take the error colour.
  bool usageWarning() const;
};

AccountPlanCardFields accountPlanCard(const PanelState& state, const ServiceConfig& config);

enum class QuickAccessAction {
  purchasePlan,
  orders,
  trafficDetails,
  supportTickets,
  notices,
  usageDocs,
  inviteAndCommission,
  giftCards,
  officialWebsite,
  joinGroup,
  accountSettings,
};

struct QuickAccessEntry {
  QuickAccessAction action;
  QString key;   // the label's text key
  QString icon;  // a glyph
  // Outside links: the address; empty leaves the tile inert.
  QString url;
  bool hasAction() const;
};

std::vector<QuickAccessEntry> quickAccessEntries(const PanelState& state, const ServiceConfig& config);
// Two columns from 600 px on, 8 px apart.
int quickAccessColumns(double width);
double quickAccessTileWidth(double width);

// The body the session state calls for ("loading", "failed", "overview", "signIn") and whether Refresh shows:
// only over a plain signed-in value, neither re-loading nor failed.
struct MineView {
  QString view;
  bool refreshShown = false;
};
MineView mineViewOf(const state::AsyncValue<PanelState>& session);

class MinePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "loading", "failed", "overview", "signIn" (signed out or no panel configured: the gate's sign-in page).
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool refreshShown READ refreshShown NOTIFY changed)
  // The card's texts and flags (see AccountPlanCardFields).
  Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
  // {key, label, icon, active} per tile.
  Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)

 public:
  struct Hooks {
    std::function<void(QString)> notice;                 // default: the notice overlay
    std::function<QCoro::Task<void>(QString)> openLink;  // default: openExternalLink
    // The pushed pages; default: a page route over the root navigator.
    std::function<QCoro::Task<void>(QuickAccessAction, PanelState)> pushPage;
  };

  explicit MinePageState(QObject* parent = nullptr);
  MinePageState(state::ProviderContainer& container, Hooks hooks, QObject* parent = nullptr);
  ~MinePageState() override;

  const QString& view() const { return view_; }
  const QString& errorText() const { return errorText_; }
  bool refreshShown() const { return refreshShown_; }
  const QVariantMap& card() const { return card_; }
  const QVariantList& tiles() const { return tiles_; }
  const std::optional<AccountPlanCardFields>& cardFields() const { return fields_; }

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void primaryAction();
  Q_INVOKABLE void resetTraffic();
  Q_INVOKABLE void activateTile(const QString& key);
  Q_INVOKABLE void signOut();
  Q_INVOKABLE int gridColumns(double width) const { return quickAccessColumns(width); }
  Q_INVOKABLE double tileWidth(double width) const { return quickAccessTileWidth(width); }

  QCoro::Task<void> refreshSections();
  // The card's renewal: the checkout of the plan to renew, else the plans page; a failure as a notice.
  QCoro::Task<void> openRenewal();
  QCoro::Task<void> openTrafficReset();
  QCoro::Task<void> endSession();

 signals:
  void changed();

 private:
  void bind();
  void rebuild();
  void showPlansPage();

  state::ProviderContainer* container_ = nullptr;
  Hooks hooks_;
  QString view_ = QStringLiteral("loading");
  QString errorText_;
  bool refreshShown_ = false;
  std::optional<PanelState> state_;
  std::optional<AccountPlanCardFields> fields_;
  std::vector<QuickAccessEntry> entries_;
  QVariantMap card_;
  QVariantList tiles_;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
};

// Pushes `page` (a QML page URL) under an app bar titled `title` with its properties over the root navigator, and
// completes when it has been closed.
QCoro::Task<void> pushAccountPage(QString title, QString page, QVariantMap properties = {});

}  // namespace tarvolen::account
