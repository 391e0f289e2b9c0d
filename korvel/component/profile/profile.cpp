/*
 * Keeps the switch in one atomic, so any thread may read or set it without a lock.
 */
#include "korvel/component/profile/profile.h"

#include <atomic>

namespace korvel::profile {
namespace {
std::atomic<bool> storeSelected{true};
}  // namespace

bool StoreSelected() { return storeSelected.load(); }
void SetStoreSelected(bool on) { storeSelected.store(on); }

}  // namespace korvel::profile
