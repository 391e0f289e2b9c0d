// The view settings sheet of the proxies page: one section of chips per field of the proxies style (the icon
// style only in the list style); a chip stores its value at once, and only a different value is stored.
#pragma once

#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/state/container/container.h"

namespace tarvolen::screens::proxies {

class ProxiesSettingsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title CONSTANT)
  // [{field, title, chips: [{value, label, icon, selected}]}], from top to bottom.
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)

 public:
  explicit ProxiesSettingsState(QObject* parent = nullptr);
  explicit ProxiesSettingsState(state::ProviderContainer& container, QObject* parent = nullptr);

  QString title() const;
  QVariantList sections() const;
  // A chip: `field` one of type, sortType, layout, cardType, iconStyle; true when a new value was stored.
  Q_INVOKABLE bool choose(const QString& field, int value);

 signals:
  void changed();

 private:
  void bind();
  state::ProviderContainer* container_ = nullptr;
  std::vector<state::Subscription> subscriptions_;
};

}  // namespace tarvolen::screens::proxies
