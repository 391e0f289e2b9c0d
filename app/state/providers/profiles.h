// The profile list: one in-memory copy that operations change at once and write to the database afterwards (the
// previous list comes back when a write fails), and that follows the database's ordered list on every change of
// the profiles table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/database/db_error.h"
#include "app/models/profile.h"
#include "app/state/container/container.h"
#include "app/state/container/stream.h"

namespace tarvolen::state {

using ProfileList = models::List<models::Profile>;
using ProfileTransform = std::function<models::Profile(const models::Profile&)>;

// Label numbering.
// `text` trimmed when it is not blank, else the first candidate that is not blank once trimmed (trimmed), else "".
std::string firstNonBlankText(const std::optional<std::string>& text,
                              const std::vector<std::optional<std::string>>& candidates);
// A trailing "(n)" becomes "(n+1)", any other label gets "(1)". The number is counted up as decimal text, so it has
// no upper bound.
std::string nextCopyLabel(const std::string& label);
// `label` unless another profile (another id) has the same trimmed label (or, for a blank label, the id's text);
// then the next free copy label.
std::string uniqueProfileLabel(const ProfileList& list, const std::string& label, std::int64_t id);
models::Profile withUniqueLabel(const ProfileList& list, const models::Profile& profile);
// The first element that `match` accepts replaced by `item`, or `item` put first when none matches.
ProfileList upsertFirst(const ProfileList& list, const std::function<bool(const models::Profile&)>& match,
                        const models::Profile& item);

class ProfilesNotifier : public Notifier<ProfileList> {
 public:
  // The database's latest list, or an empty one until the query has delivered.
  ProfileList build(Ref& ref) override;

  void setProfilesState(const ProfileList& profiles);
  void putProfile(const models::Profile& profile);
  void reorderProfiles(const ProfileList& profiles);
  void removeProfile(std::int64_t id);
  void updateProfileWith(std::int64_t id, const ProfileTransform& transform);
  // As updateProfileWith, waiting for the write: the transformed profile, none for an unknown id, or the failure.
  QCoro::Task<database::DbResult<std::optional<models::Profile>>> updateProfileWithAsync(std::int64_t id,
                                                                                         ProfileTransform transform);

 private:
  std::function<void(const ProfileList&)> rollbackTo();
};

// Every stored profile in stored order, again on every change of the profiles table.
extern const StreamProvider<ProfileList> profilesStreamProvider;
extern const NotifierProvider<ProfilesNotifier> profilesProvider;

}  // namespace tarvolen::state
