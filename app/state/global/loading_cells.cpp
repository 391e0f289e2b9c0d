/*
 * Turns busy flags on at once and delays an early off with a timer, so a run that ends quickly
 * still shows. Each tag keeps its latest start and its pending timer in one map entry. A new begin
 * cancels the pending off.
 */
#include "app/state/global/loading_cells.h"

namespace tarvolen::state {

namespace {
constexpr qint64 kMinimumOnMs = 1000;
}

LoadingCells::LoadingCells(Clock& clock, Setter set) : clock_(clock), set_(std::move(set)) {}

LoadingCells::~LoadingCells() {
  // The timer callbacks capture `this`, so none may stay pending past this point.
  for (auto& [tag, cell] : cells_)
    if (cell.offTimer != 0) clock_.cancelTimer(cell.offTimer);
}

void LoadingCells::beginLoading(models::LoadingTag tag) {
  Cell& cell = cells_[tag];
  if (cell.offTimer != 0) clock_.cancelTimer(std::exchange(cell.offTimer, 0));
  cell.start = clock_.now();
  set_(tag, true);
}

void LoadingCells::endLoading(models::LoadingTag tag) {
  Cell& cell = cells_[tag];
  // An end after 300 ms starts a 700 ms timer; from 1000 ms on, or with no start recorded, the
  // flag drops immediately.
  if (cell.start) {
    const qint64 elapsed = cell.start->msecsTo(clock_.now());
    if (elapsed < kMinimumOnMs) {
      if (cell.offTimer != 0) clock_.cancelTimer(cell.offTimer);
      cell.offTimer = clock_.startTimer(std::chrono::milliseconds(kMinimumOnMs - elapsed), [this, tag, started = *cell.start] {
        Cell& c = cells_[tag];
        c.offTimer = 0;
        // A run that began since then owns the cell now.
        if (c.start == started) set_(tag, false);
      });
      return;
    }
  }
  set_(tag, false);
}

}  // namespace tarvolen::state
