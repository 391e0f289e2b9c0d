// Joins the kernel's I/O threads when the tests end, so what those threads keep per thread (OpenSSL's error
// state) is released by their exit instead of being reported as leaked by the sanitizer's exit check.
#include <gtest/gtest.h>

#include "korvel/common/base/runtime.h"

namespace {

class PoolShutdown : public ::testing::Environment {
 public:
  void TearDown() override { korvel::runtime::Shutdown(); }
};

[[maybe_unused]] const auto* const kPoolShutdown = ::testing::AddGlobalTestEnvironment(new PoolShutdown);

}  // namespace
