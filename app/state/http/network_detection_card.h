// The "Network detection" card's state: the country flag and public address of the last check, the progress
// indicator while one runs, or "Timeout" once a check ended without an answer. Bound to networkDetectionProvider.
#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "app/models/core_data.h"
#include "app/state/container/container.h"

namespace tarvolen::state {

// rows × (scaled 160 + gap) − gap, the gap being 14 shrunk for the text scale; never below 0.
double dashboardCardHeight(int rows, double textScale);
// size × min(1, (text scale − 1) × 0.5 + 1).
double shrinkSizeForTextScale(double size, double textScale);

class NetworkDetectionCard : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasInfo READ hasInfo NOTIFY changed)
  Q_PROPERTY(QString flag READ flag NOTIFY changed)
  Q_PROPERTY(QString ip READ ip NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool timedOut READ timedOut NOTIFY changed)

 public:
  // Without a container: the application's.
  explicit NetworkDetectionCard(QObject* parent = nullptr, ProviderContainer* container = nullptr);
  ~NetworkDetectionCard() override;

  bool hasInfo() const { return info_.has_value(); }
  QString flag() const;
  QString ip() const;
  bool loading() const { return !hasInfo() && isLoading_; }
  bool timedOut() const { return !hasInfo() && !isLoading_; }

  Q_INVOKABLE double cardHeight(int rows, double textScale) const { return dashboardCardHeight(rows, textScale); }

 signals:
  void changed();

 private:
  bool isLoading_ = false;
  std::optional<models::IpInfo> info_;
  Subscription subscription_;
};

}  // namespace tarvolen::state
