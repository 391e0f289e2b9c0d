// The process-wide store-selected switch: whether chosen group members are written to and read from the cache
// file. On at start; the executor sets it from the configuration.
#pragma once

namespace korvel::profile {

bool StoreSelected();
void SetStoreSelected(bool on);

}  // namespace korvel::profile
