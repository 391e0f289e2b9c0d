// The id of the profile being edited, for every page and sheet below it: ProfileIdScope wraps the content, and a
// state that was given an item inside it (its context) follows the nearest scope's id, also when the item moves.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::editors {

class ProfileIdScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // A number or its decimal text; -1 (or anything else) for none.
  Q_PROPERTY(QVariant profileId READ profileIdValue WRITE setProfileIdValue NOTIFY profileIdChanged)

 public:
  explicit ProfileIdScope(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  ~ProfileIdScope() override;

  std::int64_t profileId() const { return profileId_; }
  QVariant profileIdValue() const { return QString::number(profileId_); }
  void setProfileIdValue(const QVariant& id);

  // The nearest scope around `item` (the item itself included), or null.
  static ProfileIdScope* of(const QQuickItem* item);

 signals:
  void profileIdChanged();
  // While this scope is still whole: what follows it lets go before the item below tells its children.
  void aboutToBeDestroyed();

 private:
  std::int64_t profileId_ = -1;
};

// What a state keeps of its context: the nearest scope's id, -1 without one; `changed` runs whenever that id changes
// (the scope's id changed, or the context or one of its ancestors was moved under another scope).
class ProfileIdLookup {
 public:
  explicit ProfileIdLookup(std::function<void(std::int64_t)> changed) : changed_(std::move(changed)) {}
  ProfileIdLookup(const ProfileIdLookup&) = delete;
  ProfileIdLookup& operator=(const ProfileIdLookup&) = delete;
  ~ProfileIdLookup() { disconnectAll(); }

  QQuickItem* context() const { return context_; }
  void setContext(QQuickItem* item);
  std::int64_t profileId() const { return id_; }

 private:
  void follow();
  void disconnectAll();

  std::function<void(std::int64_t)> changed_;
  QPointer<QQuickItem> context_;
  std::int64_t id_ = -1;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace tarvolen::editors
