// The core executable the host tests start, as the build names it.
#pragma once

namespace tarvolen::core::hosttest {

inline constexpr const char* kCore = TARVOLEN_CORE_EXE;

}  // namespace tarvolen::core::hosttest
