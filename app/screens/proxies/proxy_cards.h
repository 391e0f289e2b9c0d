// What one node card of the proxies page shows (its name with the chain, type or description, delay look,
// selected and fixed marks), the group header's subtitle, and the two list models the grids and the one-list
// style draw: both change their rows in place, so a delay result or a pick redraws only the rows it touches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/core_data.h"
#include "app/models/enums.h"
#include "app/screens/proxies/proxies_geometry.h"
#include "app/state/container/container.h"

namespace tarvolen::screens::proxies {

// How the delay part of a card looks for a delay d.
enum class DelayKind { test, running, timeout, measured };
struct DelayLook {
  DelayKind kind = DelayKind::test;
  QString text;   // "Timeout", "<half> ms", or ""
  QString color;  // "#F44336", "#4CAF50" (d <= 599), "#C57F0A" (d > 599), or ""
  friend bool operator==(const DelayLook&, const DelayLook&) = default;
};
DelayLook delayLook(std::optional<std::int64_t> delay);
QString delayKindName(DelayKind kind);

// The facts every card of one group shares.
struct GroupCardContext {
  std::string groupName;
  models::GroupType groupType = models::GroupType::Selector;
  std::optional<std::string> testUrl;
  models::ProxyCardType cardType = models::ProxyCardType::expand;
  std::optional<std::string> selected;  // the node the group uses now
  std::optional<std::string> fixed;     // the user's stored pick
  bool chainApplies = false;            // the group is the mode's current group and the chain is on and valid
  QString chainName;
};
GroupCardContext groupCardContext(state::ProviderContainer& container, const models::Group& group,
                                  models::ProxyCardType cardType);
// The header subtitle: "" without a selected node, else " · " and the node (with the chain when it applies).
QString groupHeaderSubtitle(const GroupCardContext& context);

struct ProxyCardData {
  QString name;
  QString shownName;  // the name, or the name, " → " and the chain's name on the selected card
  QString typeText;   // shrink and min: the node's type
  QString desc;       // expand: the description line
  bool selected = false;
  bool fixedMark = false;  // URLTest and Fallback only: the user's fixed node
  std::optional<std::int64_t> delay;
  DelayLook look;
  friend bool operator==(const ProxyCardData&, const ProxyCardData&) = default;
};
ProxyCardData cardFor(state::ProviderContainer& container, const GroupCardContext& context, const models::Proxy& proxy);
QVariantMap cardMap(const ProxyCardData& card, const GroupCardContext& context);

// The cards of one group's grid.
class ProxyCardModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(QString groupName READ groupName CONSTANT)

 public:
  enum Role { NameRole = Qt::UserRole + 1, ShownNameRole, TypeTextRole, DescRole, SelectedRole, FixedMarkRole,
              DelayKindRole, DelayTextRole, DelayColorRole, GroupTypeRole, TestUrlRole };
  explicit ProxyCardModel(QString groupName, QObject* parent = nullptr)
      : QAbstractListModel(parent), groupName_(std::move(groupName)) {}

  int count() const { return static_cast<int>(cards_.size()); }
  QString groupName() const { return groupName_; }
  const std::vector<ProxyCardData>& cards() const { return cards_; }
  // Rows change in place by position; only the rows past the shorter list are inserted or removed.
  void setCards(std::vector<ProxyCardData> cards, const GroupCardContext& context);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  QString groupName_;
  GroupCardContext context_;
  std::vector<ProxyCardData> cards_;
};

// One item of the one-list style: a header, a gap or a row of cards.
struct ListRow {
  ListItem item;
  QString key;  // stable across rebuilds: group name and the item's place in its group
  QString groupName;
  QString groupTypeName;
  QString subtitle;
  QString icon;
  bool expanded = false;
  QVariantList cards;  // `columns` entries: card maps, then empty cells ({"filler": true})
  friend bool operator==(const ListRow&, const ListRow&) = default;
};

class ProxiesListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { KindRole = Qt::UserRole + 1, ExtentRole, GroupNameRole, GroupTypeRole, SubtitleRole, IconRole,
              ExpandedRole, CardsRole, GroupIndexRole };
  using QAbstractListModel::QAbstractListModel;

  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<ListRow>& rows() const { return rows_; }
  // The common head and tail (by key) stay and change in place; the rest changes in place as far as both lists
  // reach, and the difference is inserted or removed. Never a reset.
  void setRows(std::vector<ListRow> rows);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  void changeRow(std::size_t i, ListRow row);
  std::vector<ListRow> rows_;
};

}  // namespace tarvolen::screens::proxies
