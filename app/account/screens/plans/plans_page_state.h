// The Plans page over the panel session: which body shows (loading, failure, the list), the refresh action, the
// filter, and one card per offered plan whose chosen period is kept by the plan's id across reloads (checked
// again by ensureSelectedPeriod on every rebuild). Purchase opens the checkout with exactly the card's periods.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/account/panel_records.h"
#include "app/account/screens/plans/plan_offers.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

class PlansPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "loading", "failed", "list", "signedOut" (the sign-in page).
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY changed)
  // 0 all, 1 recurring, 2 one-time.
  Q_PROPERTY(int filter READ filterIndex WRITE setFilterIndex NOTIFY changed)
  // "placeholders", "empty", "grid" or "none" (the status line carries the failure).
  Q_PROPERTY(QString body READ body NOTIFY changed)
  // Per offered plan: {id, name, priceText, periodText, chips: [{title, selected}], features, canPurchase}.
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)

 public:
  using OpenCheckout = std::function<QCoro::Task<void>(PanelPlan, std::optional<PlanPrice>)>;

  explicit PlansPageState(QObject* parent = nullptr);
  // `open` defaults to openCheckout on the root navigator.
  PlansPageState(state::ProviderContainer& container, OpenCheckout open = {}, QObject* parent = nullptr);

  const QString& view() const { return view_; }
  const QString& errorText() const { return errorText_; }
  bool refreshEnabled() const { return refreshEnabled_; }
  int filterIndex() const { return static_cast<int>(filter_); }
  void setFilterIndex(int index);
  const QString& body() const { return body_; }
  const QVariantList& cards() const { return cards_; }
  const std::optional<PlanPrice>& selectedPrice(std::int64_t planId) const;

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void selectPrice(int cardIndex, int chipIndex);
  Q_INVOKABLE void purchase(int cardIndex);
  Q_INVOKABLE int gridColumns(double width) const { return planGridColumns(width); }
  Q_INVOKABLE double cardWidth(double width) const { return planGridCardWidth(width); }

 signals:
  void changed();

 private:
  void bind();
  void rebuild();

  state::ProviderContainer* container_ = nullptr;
  OpenCheckout open_;
  PlanFilter filter_ = PlanFilter::all;
  QString view_ = QStringLiteral("loading");
  QString errorText_;
  bool refreshEnabled_ = true;
  QString body_ = QStringLiteral("none");
  QVariantList cards_;
  std::vector<PanelPlan> offered_;
  std::map<std::int64_t, std::optional<PlanPrice>> selected_;
  std::vector<state::Subscription> subscriptions_;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
};

}  // namespace tarvolen::account
