// A byte count as the screens show it: the model's TrafficShow and its constructor.
#pragma once

#include "app/models/core_data.h"

namespace tarvolen::state {

using models::TrafficShow;
using models::trafficShowOf;
using models::trafficShowText;

}  // namespace tarvolen::state
