// The configuration assembly's loaders for the override and set-up providers: the state only calls loaders it is
// given, and the profiles hand in theirs.
#pragma once

#include <cstdint>
#include <functional>

#include <QCoro/QCoroTask>
#include <boost/json.hpp>

namespace tarvolen::profiles {

// The core's read of a profile's configuration (CoreClient::getProfileConfig): the map with its rule lines under
// "rules", or a thrown failure carrying the core's text.
using ProfileConfigReader = std::function<QCoro::Task<boost::json::object>(std::int64_t profileId)>;
// Sets the three loaders to the configuration assembly's: loadVexloConfig over `readProfileConfig`, the stored
// scripts by id, and computeSetupState over the watched inputs and the state's database.
void useAssemblyLoaders(ProfileConfigReader readProfileConfig);

}  // namespace tarvolen::profiles
