// The machine's connectivity from Qt's network-information backend (NetworkManager here): the kinds of the current
// connection, handed on at start and on every change. Without a backend nothing is reported.
#pragma once

#include <functional>
#include <vector>

#include <QNetworkInformation>
#include <QObject>

#include "app/state/listeners/wifi_listener.h"

namespace tarvolen::state {

// None while unreachable; the medium's kind otherwise (an unknown medium counts as other).
std::vector<ConnectionKind> connectionKindsOf(QNetworkInformation::Reachability reachability,
                                              QNetworkInformation::TransportMedium medium);

class ConnectivityWatcher final : public QObject {
 public:
  using OnChange = std::function<void(const std::vector<ConnectionKind>&)>;
  explicit ConnectivityWatcher(OnChange onChange, QObject* parent = nullptr);
  // Whether a backend reports the transport medium.
  bool isAvailable() const { return info_ != nullptr; }

 private:
  void report();

  OnChange onChange_;
  QNetworkInformation* info_ = nullptr;
  std::vector<ConnectionKind> last_;
  bool reported_ = false;
};

}  // namespace tarvolen::state
