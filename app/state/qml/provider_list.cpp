/*
 * Serves a provider's list to Qt views as an item model. Changes of name or argument, and the
 * component's completion, lead to rebind, which resets the model around a fresh binding; later
 * states arrive through rowsReplaced as row signals. Reads go straight to the binding with no copy
 * of the rows kept here, so its list may change size only between the matching begin and end
 * calls. Without a binding the model is empty.
 */
#include "app/state/qml/provider_list.h"

#include <algorithm>

#include <QDebug>

namespace tarvolen::state::qml {

ProviderList::ProviderList(QObject* parent) : QAbstractListModel(parent) {}
ProviderList::~ProviderList() = default;

void ProviderList::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
  rebind();
}

void ProviderList::setArg(const QVariant& arg) {
  if (arg == arg_) return;
  arg_ = arg;
  emit argChanged();
  rebind();
}

void ProviderList::componentComplete() {
  complete_ = true;
  rebind();
}

void ProviderList::rebind() {
  // While QML is still setting properties nothing is bound, so name and argument are resolved
  // together once the component is complete.
  if (!complete_) return;
  QString error;
  // The reset opens before the old binding is replaced, since its rows vanish with it, and closes
  // after roles_ is set, because views read the role names again on a reset.
  beginResetModel();
  binding_ = bindProvider(name_, arg_, error);
  if (binding_ && !binding_->isList()) {
    error = name_ + QStringLiteral(": not a list");
    binding_.reset();
  }
  if (binding_) binding_->setSink(this, true);
  roles_ = binding_ ? binding_->roleNames() : QHash<int, QByteArray>{{kModelDataRole, QByteArrayLiteral("modelData")}};
  endResetModel();
  emit countChanged();
  if (error != error_) {
    error_ = error;
    if (!error_.isEmpty()) qWarning().noquote() << "ProviderList:" << error_;
    emit errorChanged();
  }
}

void ProviderList::rowsReplaced(int first, int removed, int inserted, const std::function<void()>& commit) {
  // The rows both lists have in the middle change in place; the rest of the longer side is inserted or removed.
  const int changed = std::min(removed, inserted);
  // With first 1, removed 2 and inserted 1, one row changes in place: row 2 is removed, then
  // dataChanged covers row 1. Qt expects the old count at begin and the new one at end, so the
  // commit sits between them.
  if (removed > inserted) {
    beginRemoveRows({}, first + changed, first + removed - 1);
    commit();
    endRemoveRows();
  } else if (inserted > removed) {
    beginInsertRows({}, first + changed, first + inserted - 1);
    commit();
    endInsertRows();
  } else {
    commit();
  }
  // Sent after the commit, so views that read the rows at once get the new values.
  if (changed > 0) emit dataChanged(index(first), index(first + changed - 1));
  if (removed != inserted) emit countChanged();
}

QVariant ProviderList::get(int row) const {
  QVariantMap out;
  if (!binding_) return out;
  // A row out of range still yields every role name as a key, each with an invalid value.
  for (auto it = roles_.begin(); it != roles_.end(); ++it) out.insert(QString::fromUtf8(it.value()), binding_->cell(row, it.key()));
  return out;
}

int ProviderList::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !binding_) return 0;
  return binding_->rowCount();
}

QVariant ProviderList::data(const QModelIndex& index, int role) const {
  if (!binding_ || !index.isValid()) return {};
  return binding_->cell(index.row(), role);
}

QHash<int, QByteArray> ProviderList::roleNames() const { return roles_; }

}  // namespace tarvolen::state::qml
