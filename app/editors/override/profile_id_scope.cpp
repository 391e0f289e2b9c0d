#include "app/editors/override/profile_id_scope.h"

namespace tarvolen::editors {

void ProfileIdScope::setProfileIdValue(const QVariant& id) {
  bool ok = false;
  const qlonglong v = id.toString().toLongLong(&ok);
  const std::int64_t next = ok && v >= 0 ? v : -1;
  if (next == profileId_) return;
  profileId_ = next;
  emit profileIdChanged();
}

ProfileIdScope::~ProfileIdScope() { emit aboutToBeDestroyed(); }

ProfileIdScope* ProfileIdScope::of(const QQuickItem* item) {
  for (const QQuickItem* i = item; i; i = i->parentItem())
    if (auto* scope = qobject_cast<ProfileIdScope*>(const_cast<QQuickItem*>(i))) return scope;
  return nullptr;
}

void ProfileIdLookup::setContext(QQuickItem* item) {
  if (item == context_) return;
  context_ = item;
  follow();
}

void ProfileIdLookup::disconnectAll() {
  for (const auto& c : connections_) QObject::disconnect(c);
  connections_.clear();
}

void ProfileIdLookup::follow() {
  disconnectAll();
  ProfileIdScope* scope = nullptr;
  // Every item up to the scope can be moved elsewhere; a page pushed on a navigator is parented only then.
  for (QQuickItem* i = context_; i; i = i->parentItem()) {
    if ((scope = qobject_cast<ProfileIdScope*>(i))) break;
    connections_.push_back(QObject::connect(i, &QQuickItem::parentChanged, [this] { follow(); }));
  }
  if (scope) {
    connections_.push_back(QObject::connect(scope, &ProfileIdScope::profileIdChanged, [this] { follow(); }));
    // No walk through a scope being destroyed: the items on the way are let go as they are.
    connections_.push_back(QObject::connect(scope, &ProfileIdScope::aboutToBeDestroyed, [this] {
      disconnectAll();
      if (id_ == -1) return;
      id_ = -1;
      if (changed_) changed_(-1);
    }));
  }
  const std::int64_t id = scope ? scope->profileId() : -1;
  if (id == id_) return;
  id_ = id;
  if (changed_) changed_(id);
}

}  // namespace tarvolen::editors
