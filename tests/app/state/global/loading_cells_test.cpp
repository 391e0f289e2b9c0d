// The busy indicators of guarded runs.
#include <chrono>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/global/loading_cells.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;

TEST(LoadingCells, BusyIndicatorStaysOnForOneSecond) {
  VirtualClock clock;
  std::vector<std::pair<std::chrono::milliseconds, bool>> writes;
  LoadingCells cells(clock, [&](models::LoadingTag, bool on) { writes.emplace_back(clock.elapsed(), on); });
  using T = models::LoadingTag;

  cells.beginLoading(T::proxies);
  clock.advance(300ms);
  cells.endLoading(T::proxies);
  clock.advance(699ms);
  EXPECT_EQ(writes.back().second, true);
  clock.advance(1ms);
  EXPECT_EQ(writes, (decltype(writes){{0ms, true}, {1000ms, false}}));

  writes.clear();
  cells.beginLoading(T::profiles);
  clock.advance(2s);
  cells.endLoading(T::profiles);
  EXPECT_EQ(writes.back(), std::make_pair(clock.elapsed(), false));

  // A run that begins within the 700 ms keeps the cell on when the first timer would have fired.
  writes.clear();
  cells.beginLoading(T::proxies);
  clock.advance(300ms);
  cells.endLoading(T::proxies);
  clock.advance(200ms);
  cells.beginLoading(T::proxies);
  clock.advance(600ms);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes.back().second);
  cells.endLoading(T::proxies);  // 600 ms into the second run
  clock.advance(400ms);
  EXPECT_FALSE(writes.back().second);
}

}  // namespace
}  // namespace tarvolen::state
