// The network detection card's state as the dashboard's QML makes it, over the QML state container.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/state/http/network_detection_card.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::screens::dashboard {

class NetworkDetectionState : public state::NetworkDetectionCard {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit NetworkDetectionState(QObject* parent = nullptr) :
      state::NetworkDetectionCard(parent, state::qml::stateContainer()) {}
};

}  // namespace tarvolen::screens::dashboard
