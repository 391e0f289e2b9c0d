// NodeDialogState: the state behind the node selection dialog. It shows one visible group (the one picked in the
// dialog, else the profile's current group, else the first), its nodes filtered and sorted, and a row model of
// them whose delay and selected roles change in place; taps, group tests and node tests go to the node actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/models/core_data.h"
#include "app/screens/dashboard/node_display.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::state {
class NodeActions;
}

namespace tarvolen::screens::dashboard {

// One shown node.
struct NodeRow {
  QString name;
  QString title;      // flag, name and, when the chain applies, " → " and the chain's name
  QString innerText;  // the node a nested group leads to ("" when not nested)
  std::optional<std::int64_t> delay;
  bool selected = false;
  friend bool operator==(const NodeRow&, const NodeRow&) = default;
};

class NodeRowModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, TitleRole, InnerTextRole, NestedRole, DelayRole, HasDelayRole,
              SelectedRole, UnavailableRole, ShownDelayRole };
  using QAbstractListModel::QAbstractListModel;

  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<NodeRow>& rows() const { return rows_; }
  // The new rows against the old: the common head and tail stay, rows between them change in place, the rest are
  // inserted or removed; a row changes only the roles whose values differ. Never a reset.
  void setRows(std::vector<NodeRow> rows);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  void changeRow(std::size_t i, NodeRow row);
  std::vector<NodeRow> rows_;
};

class NodeDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(bool hasGroup READ hasGroup NOTIFY changed)
  Q_PROPERTY(QString groupName READ groupName NOTIFY changed)
  Q_PROPERTY(QStringList groupNames READ groupNames NOTIFY changed)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
  Q_PROPERTY(int sortMode READ sortMode WRITE setSortMode NOTIFY changed)
  Q_PROPERTY(bool hideUnavailable READ hideUnavailable WRITE setHideUnavailable NOTIFY changed)
  Q_PROPERTY(bool testing READ testing NOTIFY changed)
  Q_PROPERTY(QString countText READ countText NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(bool coreDown READ coreDown NOTIFY changed)
  // The group has nodes but the filters leave none.
  Q_PROPERTY(bool noMatches READ noMatches NOTIFY changed)
  Q_PROPERTY(NodeRowModel* nodes READ nodes CONSTANT)

 public:
  explicit NodeDialogState(QObject* parent = nullptr);
  // A test's container and node actions; the default ones otherwise.
  NodeDialogState(state::ProviderContainer& container, state::NodeActions* actions, QObject* parent = nullptr);
  ~NodeDialogState() override;

  QString title() const { return title_; }
  QString description() const { return description_; }
  bool hasGroup() const { return group_.has_value(); }
  QString groupName() const { return group_ ? QString::fromStdString(group_->name) : QString(); }
  QStringList groupNames() const { return groupNames_; }
  QString searchText() const { return search_; }
  void setSearchText(const QString& text);
  int sortMode() const { return static_cast<int>(sortMode_); }
  void setSortMode(int mode);
  bool hideUnavailable() const { return hideUnavailable_; }
  void setHideUnavailable(bool on);
  bool testing() const { return testing_; }
  QString countText() const { return countText_; }
  QString emptyText() const { return emptyText_; }
  bool coreDown() const { return coreDown_; }
  bool noMatches() const { return noMatches_; }
  NodeRowModel* nodes() { return &rows_; }

  // Shows `name` and clears the search; the dialog's own choice, not the profile's current group.
  Q_INVOKABLE void selectDialogGroup(const QString& name);
  // A tap on a node tile of the shown group.
  Q_INVOKABLE void selectNode(const QString& name);
  // The group test of the shown group, then a group refresh; a failure shows "Latency test failed. Please try
  // again.".
  Q_INVOKABLE void runDelayTest();
  // The delay button of one tile.
  Q_INVOKABLE void testNode(const QString& name);
  // After the dialog's first frame: the groups are refreshed when the core is connected.
  Q_INVOKABLE void opened();

 signals:
  void changed();
  void testFinished(bool ok);

 private:
  void bind();
  void rebuild();
  state::NodeActions* actions() const;

  state::ProviderContainer* container_ = nullptr;
  state::NodeActions* actions_ = nullptr;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::optional<std::string> dialogGroup_;
  QString search_;
  NodeSortMode sortMode_ = NodeSortMode::defaultOrder;
  bool hideUnavailable_ = false;
  bool testing_ = false;

  std::optional<models::Group> group_;
  QString title_, description_, countText_, emptyText_;
  QStringList groupNames_;
  bool coreDown_ = false;
  bool noMatches_ = false;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
  NodeRowModel rows_;
};

}  // namespace tarvolen::screens::dashboard
