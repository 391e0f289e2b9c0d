#include "app/screens/profiles/profiles_page_actions.h"

#include "app/profiles/subscription/profile_actions.h"

namespace tarvolen::screens::profiles {

namespace {

class LandedActions final : public ProfilesPageActions {
 public:
  explicit LandedActions(::tarvolen::profiles::ProfileActions& a) : a_(a) {}
  // ProfilesPageActions
  QCoro::Task<void> addFromQrImage() override { return a_.addProfileFromQrImage(); }
  QCoro::Task<void> addFromFile() override { return a_.addProfileFromFile(); }
  QCoro::Task<void> addFromUrlPrompt() override { return a_.addProfileFromUrlPrompt(); }
  QCoro::Task<std::vector<models::UpdatingMessage>> updateAll(std::vector<models::Profile> profiles) override {
    return a_.updateAllProfiles(std::move(profiles));
  }
  QCoro::Task<void> updateNow(models::Profile profile) override { return a_.updateProfileNow(std::move(profile)); }
  QCoro::Task<void> confirmDelete(models::Profile profile) override {
    return a_.confirmDeleteProfile(std::move(profile));
  }
  QCoro::Task<void> exportFile(models::Profile profile) override {
    return a_.exportProfileWithNotice(std::move(profile));
  }
  void copyLink(const models::Profile& profile) override { a_.copyProfileUrl(profile); }

 private:
  ::tarvolen::profiles::ProfileActions& a_;
};

ProfilesPageActions* g_actions = nullptr;

}  // namespace

std::unique_ptr<ProfilesPageActions> makeProfilesPageActions(::tarvolen::profiles::ProfileActions& actions) {
  return std::make_unique<LandedActions>(actions);
}

void setAppProfilesPageActions(ProfilesPageActions* actions) { g_actions = actions; }
ProfilesPageActions* appProfilesPageActions() { return g_actions; }

}  // namespace tarvolen::screens::profiles
