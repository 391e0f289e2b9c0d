/*
 * Turns a name, an argument and a path into a binding whose value QML reads. Each setter that sees
 * a real change calls rebind, which does nothing before componentComplete, so the properties given
 * in the QML object lead to one bind and not to one each. Later changes replace the whole binding
 * and announce the value again.
 */
#include "app/state/qml/provider_value.h"

#include <QDebug>

#include "app/state/qml/field_path.h"

namespace tarvolen::state::qml {

ProviderValue::ProviderValue(QObject* parent) : QObject(parent) {}
ProviderValue::~ProviderValue() = default;

void ProviderValue::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
  rebind();
}

void ProviderValue::setArg(const QVariant& arg) {
  if (arg == arg_) return;
  arg_ = arg;
  emit argChanged();
  rebind();
}

void ProviderValue::setPath(const QString& path) {
  if (path == path_) return;
  path_ = path;
  emit pathChanged();
  rebind();
}

QVariant ProviderValue::value() const { return binding_ ? binding_->value() : QVariant(); }

void ProviderValue::componentComplete() {
  complete_ = true;
  rebind();
}

void ProviderValue::rebind() {
  if (!complete_) return;
  QString error;
  binding_ = bindProvider(name_, arg_, error);
  if (binding_) {
    binding_->setSink(this, false);
    binding_->setPath(splitFieldPath(path_));
  }
  // Comparing texts logs a repeated failure once; a successful bind clears the text without
  // logging.
  if (error != error_) {
    error_ = error;
    if (!error_.isEmpty()) qWarning().noquote() << "ProviderValue:" << error_;
    emit errorChanged();
  }
  emit valueChanged();
}

}  // namespace tarvolen::state::qml
