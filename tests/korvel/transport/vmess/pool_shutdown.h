// Joins the kernel's threads when the tests end, before statics go, so no task of a closed connection still
// runs during the exit.
#pragma once

#include <gtest/gtest.h>

#include "korvel/common/base/runtime.h"

namespace korvel::transporttest {

class PoolShutdown : public ::testing::Environment {
 public:
  void TearDown() override { runtime::Shutdown(); }
};
inline const auto* const kPoolShutdown = ::testing::AddGlobalTestEnvironment(new PoolShutdown);

}  // namespace korvel::transporttest
