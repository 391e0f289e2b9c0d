// Dropping the last reference to a big structure off the calling thread.
#pragma once

#include <memory>

namespace korvel::runtime {

// Drops this reference on the blocking pool rather than on the calling thread: the last reference to a big
// structure (a 300k-domain list takes milliseconds to free) must not hold up an io thread. Nothing waits for it.
void ReleaseBlocking(std::shared_ptr<const void> big);

}  // namespace korvel::runtime
