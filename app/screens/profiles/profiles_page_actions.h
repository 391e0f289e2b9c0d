// The operations the profiles page, its cards and its add sheet start: one interface, so that tests drive the
// page with fakes; the application's implementation forwards to the profile actions.
#pragma once

#include <memory>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/models/profile.h"
#include "app/models/view_state.h"

namespace tarvolen::profiles {
class ProfileActions;
}

namespace tarvolen::screens::profiles {

class ProfilesPageActions {
 public:
  virtual ~ProfilesPageActions() = default;
  // The add sheet's three tiles.
  virtual QCoro::Task<void> addFromQrImage() = 0;
  virtual QCoro::Task<void> addFromFile() = 0;
  virtual QCoro::Task<void> addFromUrlPrompt() = 0;
  // The sync action: every profile with a URL at once; the failures were shown in one dialog.
  virtual QCoro::Task<std::vector<models::UpdatingMessage>> updateAll(std::vector<models::Profile> profiles) = 0;
  // The card menu's entries that do not open a page.
  virtual QCoro::Task<void> updateNow(models::Profile profile) = 0;
  virtual QCoro::Task<void> confirmDelete(models::Profile profile) = 0;
  virtual QCoro::Task<void> exportFile(models::Profile profile) = 0;
  virtual void copyLink(const models::Profile& profile) = 0;
};

// Forwards to `actions`, which outlives it.
std::unique_ptr<ProfilesPageActions> makeProfilesPageActions(::tarvolen::profiles::ProfileActions& actions);

// The operations pages made by QML use: set by the shell once it has made its profile actions (or by a test); not
// owned; null before.
void setAppProfilesPageActions(ProfilesPageActions* actions);
ProfilesPageActions* appProfilesPageActions();

}  // namespace tarvolen::screens::profiles
