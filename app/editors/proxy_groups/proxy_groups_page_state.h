// The groups page of a profile: its stored groups as rows (icon, name, type, whether the group is valid), the
// drop that moves one, and the editor sheet's state for a tapped group or a new one. A failed write shows a notice.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/editors/proxy_groups/proxy_group_editor_state.h"
#include "app/models/profile.h"
#include "app/state/container/container.h"

namespace tarvolen::editors {

class ProxyGroupsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // A number or its decimal text (ids take 64 bits).
  Q_PROPERTY(QVariant profileId READ profileIdValue WRITE setProfileIdValue NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY changed)
  // One map per group: id, name, typeName, icon, invalid, position.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit ProxyGroupsPageState(QObject* parent = nullptr);
  ProxyGroupsPageState(state::ProviderContainer& container, std::int64_t profileId,
                       ProxyGroupEditorServices services = {}, QObject* parent = nullptr);
  ~ProxyGroupsPageState() override;

  std::int64_t profileId() const { return profileId_; }
  void setProfileId(std::int64_t id);
  QVariant profileIdValue() const { return QString::number(profileId_); }
  void setProfileIdValue(const QVariant& id);
  QString title() const;
  QString emptyText() const;
  int count() const { return int(groups_.size()); }
  const std::vector<models::ProxyGroup>& groups() const { return groups_; }
  QVariantList rows() const { return rows_; }

  // The editor for the group at `index`, or a new group (id -1, name "", Selector); owned by the caller (QML: the
  // sheet).
  Q_INVOKABLE tarvolen::editors::ProxyGroupEditorState* editorFor(int index);
  Q_INVOKABLE tarvolen::editors::ProxyGroupEditorState* newEditor();
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE int dropIndex(int from, double centreY, double rowHeight) const;

 signals:
  void changed();

 private:
  void bind();
  void rebuild();
  QVariantList computeRows() const;
  ProxyGroupEditorState* editorOf(models::ProxyGroup group);

  state::ProviderContainer* container_ = nullptr;
  std::int64_t profileId_ = -1;
  ProxyGroupEditorServices services_;
  std::vector<models::ProxyGroup> groups_;
  QVariantList rows_;
  bool rebuilding_ = false;
  bool rebuildPending_ = false;
  std::vector<state::Subscription> subscriptions_;
};

}  // namespace tarvolen::editors
