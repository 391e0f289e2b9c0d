// Translation between the table rows and the application's records: profiles, scripts and proxy groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/database/db_error.h"
#include "app/database/schema.h"
#include "app/models/profile.h"

namespace tarvolen::database {

models::Profile rowToProfile(const RawProfile& row);
// Every column present, id included; `order` when given replaces the profile's own order. The auto-update
// duration is stored in whole milliseconds, truncated.
ProfilesCompanion profileToCompanion(const models::Profile& profile, std::optional<std::int64_t> order = std::nullopt);

models::Script rowToScript(const RawScript& row);
ScriptsCompanion scriptToCompanion(const models::Script& script);

// A stored group type text: "select"/"selector", "url-test"/"urltest", "fallback", "load-balance"/"loadbalance",
// "relay", in any letter case; anything else fails.
DbResult<models::GroupType> groupTypeFromName(std::string_view text);
// Fails when the stored type text is not a group type.
DbResult<models::ProxyGroup> rowToProxyGroup(const RawProxyGroup& row);
// Every column present, id included. profile_id is the group's own profileId when it has one, else `profileId`;
// the type is written as the kernel text; `order` when given replaces the group's own order.
ProxyGroupsCompanion proxyGroupToCompanion(const models::ProxyGroup& group, std::optional<std::int64_t> profileId,
                                           std::optional<std::string> order = std::nullopt);

}  // namespace tarvolen::database
