// What the dashboard's value cards show: the traffic-usage ring and legend, the speed text and chart points, the
// memory value (the application's own resident memory plus the core's, sampled every 2 s while the card is
// shown), and the system-proxy and TUN switches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include "app/models/core_data.h"
#include "app/state/container/container.h"
#include "app/state/utils/clock.h"

namespace tarvolen::screens::connections {

// The ring's two values: upload + 1 and download + 1 bytes, so that both segments always show.
std::pair<double, double> trafficRingValues(const models::Traffic& total);
// The legend shows only when the width left for it holds the wider label and 24 more.
bool trafficLegendShown(double available, double uploadLabelWidth, double downloadLabelWidth);

// "↑ 1.5KB/s   ↓ 20MB/s" of the newest sample (0B for none).
QString networkSpeedText(const std::vector<models::Traffic>& samples);
// (0, 0), (1, 0), then (i + 2, up + down) for each sample, oldest first.
std::vector<QPointF> networkSpeedPoints(const std::vector<models::Traffic>& samples);

// The application's resident memory in bytes, from /proc/self/statm; 0 when it cannot be read.
std::int64_t ownResidentBytes();

struct MemoryServices {
  std::function<std::int64_t()> ownBytes;
  std::function<bool()> coreConnected;
  // The core's memory in bytes (an empty reply is 0).
  std::function<QCoro::Task<std::int64_t>()> coreMemory;
  std::function<void()> forceGc;
  // Runs `then` after the next frame.
  std::function<void(std::function<void()> then)> afterFrame;
  state::Clock* clock = nullptr;
};

// The memory card's state: the sampling loop (after a frame, then 2 s after each step) and its tap.
class MemoryCardState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double bytes READ bytes NOTIFY bytesChanged)
  Q_PROPERTY(QString value READ value NOTIFY bytesChanged)
  Q_PROPERTY(QString unit READ unit NOTIFY bytesChanged)

 public:
  static constexpr std::chrono::seconds kInterval{2};
  explicit MemoryCardState(QObject* parent = nullptr);
  ~MemoryCardState() override;

  void setServices(MemoryServices services) { services_ = std::move(services); }
  double bytes() const { return double(bytes_); }
  QString value() const;
  QString unit() const;
  Q_INVOKABLE void start();
  // The card's tap: the core frees memory; nothing else changes.
  Q_INVOKABLE void tap();

 signals:
  void bytesChanged();

 private:
  QCoro::Task<void> step();
  MemoryServices& services();
  state::Clock& clock();

  MemoryServices services_;
  std::int64_t bytes_ = 0;
  bool started_ = false;
  state::Clock::TimerId timer_ = 0;
};

// The traffic-usage and network-speed cards' values, following totalTrafficProvider and trafficsProvider.
class TrafficCardsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double ringUpload READ ringUpload NOTIFY changed)
  Q_PROPERTY(double ringDownload READ ringDownload NOTIFY changed)
  Q_PROPERTY(QString uploadValue READ uploadValue NOTIFY changed)
  Q_PROPERTY(QString uploadUnit READ uploadUnit NOTIFY changed)
  Q_PROPERTY(QString downloadValue READ downloadValue NOTIFY changed)
  Q_PROPERTY(QString downloadUnit READ downloadUnit NOTIFY changed)
  Q_PROPERTY(QString speedText READ speedText NOTIFY changed)
  // [{x, y}] for the line chart.
  Q_PROPERTY(QVariantList speedPoints READ speedPoints NOTIFY changed)

 public:
  explicit TrafficCardsState(QObject* parent = nullptr);
  TrafficCardsState(state::ProviderContainer& container, QObject* parent = nullptr);

  double ringUpload() const { return trafficRingValues(total_).first; }
  double ringDownload() const { return trafficRingValues(total_).second; }
  QString uploadValue() const;
  QString uploadUnit() const;
  QString downloadValue() const;
  QString downloadUnit() const;
  QString speedText() const { return networkSpeedText(samples_); }
  QVariantList speedPoints() const;
  Q_INVOKABLE bool legendShown(double available, double uploadLabelWidth, double downloadLabelWidth) const {
    return trafficLegendShown(available, uploadLabelWidth, downloadLabelWidth);
  }

 signals:
  void changed();

 private:
  void bind();

  state::ProviderContainer* container_ = nullptr;
  std::vector<state::Subscription> subscriptions_;
  models::Traffic total_;
  std::vector<models::Traffic> samples_;
};

// The system-proxy card shows the stored setting (not the desktop's state) and the TUN card the core's reported
// TUN state, their switches going through the connection's own switch actions; the VPN card's switch and the
// outbound-mode cards' choice.
class SwitchCardsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY changed)
  Q_PROPERTY(bool tunEnabled READ tunEnabled NOTIFY changed)
  Q_PROPERTY(bool vpnEnabled READ vpnEnabled NOTIFY changed)
  // "rule", "global" or "direct".
  Q_PROPERTY(QString mode READ mode NOTIFY changed)

 public:
  explicit SwitchCardsState(QObject* parent = nullptr);
  SwitchCardsState(state::ProviderContainer& container, QObject* parent = nullptr);

  bool systemProxy() const;
  bool tunEnabled() const;
  Q_INVOKABLE void setSystemProxy(bool enable);
  Q_INVOKABLE void setTun(bool enable);
  bool vpnEnabled() const;
  // Only `enable` of the VPN settings changes.
  Q_INVOKABLE void setVpn(bool enable);
  QString mode() const;
  // An unknown name is ignored.
  Q_INVOKABLE void setMode(const QString& mode);

 signals:
  void changed();

 private:
  void bind();

  state::ProviderContainer* container_ = nullptr;
  std::vector<state::Subscription> subscriptions_;
};

}  // namespace tarvolen::screens::connections
