// One provider's state as a QML-readable property: `value` converted to a QVariant at this boundary, with
// valueChanged emitted once per change the container announces. The property keeps the provider listened to.
#pragma once

#include <functional>
#include <utility>

#include <QObject>
#include <QVariant>

#include "app/state/container/container.h"

namespace tarvolen::state {

class ProviderProperty : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)

 public:
  // `toVariant` turns the state into the property's value.
  template <class S>
  ProviderProperty(ProviderContainer& container, const ProviderOf<S>& provider,
                   std::function<QVariant(const S&)> toVariant, QObject* parent = nullptr)
      : QObject(parent) {
    value_ = toVariant(container.read(provider));
    subscription_ = container.listen<S>(provider, [this, toVariant](const S&, const S& next) {
      value_ = toVariant(next);
      emit valueChanged();
    });
  }

  QVariant value() const { return value_; }

 signals:
  void valueChanged();

 private:
  QVariant value_;
  Subscription subscription_;
};

}  // namespace tarvolen::state
