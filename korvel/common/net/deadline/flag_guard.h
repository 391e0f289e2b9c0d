// Clears a direct-read flag when the read that set it ends, however it ends.
#pragma once

#include <atomic>

namespace korvel::net::deadline {

struct flagGuard {
  std::atomic<bool>& f;
  ~flagGuard() { f.store(false); }
};

}  // namespace korvel::net::deadline
