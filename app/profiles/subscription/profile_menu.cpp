/*
 * Chooses the actions a profile's card offers and serves such a list to a view as rows. The two
 * free functions build the lists, and setEntries hands one to the model, which answers by row and
 * role. A profile without a URL gets neither "sync" nor "copyLink".
 */
#include "app/profiles/subscription/profile_menu.h"

#include "app/l10n/app_localizations.h"

namespace tarvolen::profiles {

std::vector<ProfileMenuEntry> profileMenuEntries(const models::Profile& profile, bool updating) {
  if (updating) return {};
  const auto& tr = l10n::currentAppLocalizations();
  std::vector<ProfileMenuEntry> out{{QStringLiteral("edit"), tr.edit()}, {QStringLiteral("preview"), tr.preview()}};
  if (!profile.url.empty()) out.push_back({QStringLiteral("sync"), tr.sync()});
  out.push_back({QStringLiteral("more"), tr.more()});
  out.push_back({QStringLiteral("delete"), tr.delete_()});
  return out;
}

std::vector<ProfileMenuEntry> profileMoreEntries(const models::Profile& profile) {
  const auto& tr = l10n::currentAppLocalizations();
  std::vector<ProfileMenuEntry> out{{QStringLiteral("override"), tr.override()}};
  if (!profile.url.empty()) out.push_back({QStringLiteral("copyLink"), tr.copyLink()});
  out.push_back({QStringLiteral("exportFile"), tr.exportFile()});
  return out;
}

void ProfileMenuModel::setEntries(std::vector<ProfileMenuEntry> entries) {
  // The reset tells attached views to drop their old indexes and read again, so the swap has to
  // stay between the two calls.
  beginResetModel();
  entries_ = std::move(entries);
  endResetModel();
}

int ProfileMenuModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is itself a row and has no children.
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant ProfileMenuModel::data(const QModelIndex& index, int role) const {
  // An index beyond the current list gives an empty value instead of an out-of-range read.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& e = entries_[static_cast<std::size_t>(index.row())];
  if (role == KeyRole) return e.key;
  if (role == TextRole || role == Qt::DisplayRole) return e.text;
  return {};
}

QHash<int, QByteArray> ProfileMenuModel::roleNames() const { return {{KeyRole, "key"}, {TextRole, "text"}}; }

}  // namespace tarvolen::profiles
