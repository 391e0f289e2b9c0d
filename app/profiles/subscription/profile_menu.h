// The menu of one profile card as a list model: the entries shown for the profile, in order, the sub-menu of
// "More" under its own model. QML binds the rows and calls back with the entry's key.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QStringList>

#include "app/models/profile.h"

namespace tarvolen::profiles {

struct ProfileMenuEntry {
  QString key;   // edit, preview, sync, more, override, copyLink, exportFile, delete
  QString text;  // localised
};

// The card's entries for `profile`; nothing while its update flag is set.
std::vector<ProfileMenuEntry> profileMenuEntries(const models::Profile& profile, bool updating);
// The sub-menu under "More".
std::vector<ProfileMenuEntry> profileMoreEntries(const models::Profile& profile);

class ProfileMenuModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { KeyRole = Qt::UserRole + 1, TextRole };
  explicit ProfileMenuModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  void setEntries(std::vector<ProfileMenuEntry> entries);

  // QAbstractListModel
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<ProfileMenuEntry> entries_;
};

}  // namespace tarvolen::profiles
