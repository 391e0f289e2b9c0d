// The state behind the profiles page: its cards (title, kind, current mark, updating mark, last-update text,
// subscription usage), the columns, the update-all flag and the card menus; and the sort sheet's working copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/profile.h"
#include "app/models/view_state.h"
#include "app/state/container/container.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::screens::profiles {

class ProfilesPageActions;

struct ProfileCard {
  qint64 id = 0;
  QString title;
  bool subscription = false;  // has a URL
  bool selected = false;
  bool updating = false;
  QString timeAgo;            // "" without a last update
  bool hasUsage = false;
  double usage = 0;
  QString usageText;
  friend bool operator==(const ProfileCard&, const ProfileCard&) = default;
};

class ProfileCardModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { IdRole = Qt::UserRole + 1, TitleRole, SubscriptionRole, SelectedRole, UpdatingRole, TimeAgoRole,
              HasUsageRole, UsageRole, UsageTextRole };
  using QAbstractListModel::QAbstractListModel;

  int count() const { return static_cast<int>(cards_.size()); }
  const std::vector<ProfileCard>& cards() const { return cards_; }
  // Same ids in the same order: rows change in place; otherwise the model is reset.
  void setCards(std::vector<ProfileCard> cards);

  // QAbstractListModel
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  std::vector<ProfileCard> cards_;
};

class ProfilesPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QString addText READ addText NOTIFY changed)
  Q_PROPERTY(bool hasProfiles READ hasProfiles NOTIFY changed)
  Q_PROPERTY(int columns READ columns NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool updatingAll READ updatingAll NOTIFY changed)
  Q_PROPERTY(ProfileCardModel* cards READ cards CONSTANT)

 public:
  explicit ProfilesPageState(QObject* parent = nullptr);
  // A test's container, actions and clock (the application's clock when null). Without actions the
  // application's are used.
  ProfilesPageState(state::ProviderContainer& container, ProfilesPageActions* actions, state::Clock* clock = nullptr,
                    QObject* parent = nullptr);
  ~ProfilesPageState() override;

  QString title() const;
  QString emptyText() const;
  QString addText() const;
  bool hasProfiles() const { return !profiles_.empty(); }
  int columns() const { return columns_; }
  bool loading() const { return loading_; }
  bool updatingAll() const { return updatingAll_; }
  ProfileCardModel* cards() { return &cards_; }

  // A tap on a card: the profile becomes current.
  Q_INVOKABLE void select(const QVariant& id);
  // The sync action; nothing while a run is going on.
  Q_INVOKABLE void syncAll();
  // The card's menu: {key, text, danger} entries; "more" holds the sub-menu under `children`.
  Q_INVOKABLE QVariantList menuEntries(const QVariant& id) const;
  // A menu entry that does not open a page (sync, copyLink, exportFile, delete).
  Q_INVOKABLE void runMenuEntry(const QVariant& id, const QString& key);
  // The add sheet's tiles: qrcode, file, url.
  Q_INVOKABLE void addFrom(const QString& kind);
  // The profiles as the sort sheet starts with them: {id, name}.
  Q_INVOKABLE QVariantList sortEntries() const;
  // The sort sheet's check action with the ids in their new order.
  Q_INVOKABLE void reorder(const QVariantList& ids);

  std::optional<models::Profile> profileById(qint64 id) const;

 signals:
  void changed();
  void updateAllFinished();

 private:
  void bind();
  void scheduleRebuild();
  void rebuild();
  void startTick();
  ProfilesPageActions* actions() const;

  state::ProviderContainer* container_ = nullptr;
  ProfilesPageActions* actions_ = nullptr;
  state::Clock* clock_ = nullptr;
  state::Clock::TimerId tick_ = 0;
  std::vector<state::Subscription> subscriptions_;
  std::vector<state::Subscription> updatingSubscriptions_;
  std::vector<models::Profile> profiles_;
  std::optional<std::int64_t> currentId_;
  ProfileCardModel cards_;
  int columns_ = 1;
  bool loading_ = false;
  bool updatingAll_ = false;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The sort sheet's working copy: made once when the sheet opens; drags rearrange it, nothing is stored.
class ProfilesSortState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList entries READ entries WRITE setEntries NOTIFY entriesChanged)

 public:
  using QObject::QObject;
  QVariantList entries() const { return entries_; }
  // Taken only once; later assignments are ignored (the sheet keeps its copy).
  void setEntries(const QVariantList& entries);
  // A drop: `to` counts in the list without the dragged item.
  Q_INVOKABLE void move(int from, int to);
  Q_INVOKABLE QVariantList ids() const;
  // startAndEnd, start, middle or end: the item's place in the rounded group.
  Q_INVOKABLE QString position(int index) const;

 signals:
  void entriesChanged();

 private:
  QVariantList entries_;
  bool taken_ = false;
};

}  // namespace tarvolen::screens::profiles
