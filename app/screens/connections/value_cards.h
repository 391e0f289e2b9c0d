// What the dashboard's value cards show: the intranet IP line, the traffic-usage ring and legend, the speed text
// and chart points, and the memory value (the application's own resident memory plus the core's), sampled every
// 2 s while a card is shown.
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
#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include "app/models/core_data.h"
#include "app/state/utils/clock.h"

namespace tarvolen::screens::connections {

// The intranet-IP card's body: a progress indicator while the address is being found (none), "No network" for
// an empty one, else the address.
struct IntranetIpBody {
  bool progress = false;
  QString text;
  friend bool operator==(const IntranetIpBody&, const IntranetIpBody&) = default;
};
IntranetIpBody intranetIpBody(const std::optional<std::string>& localIp);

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

}  // namespace tarvolen::screens::connections
