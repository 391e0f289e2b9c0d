// The busy indicators of guarded runs: once on, a cell stays on for at least one second.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QDateTime>

#include "app/models/enums.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {

class LoadingCells {
 public:
  using Setter = std::function<void(models::LoadingTag, bool)>;
  // `set` writes a cell of the loading family.
  LoadingCells(Clock& clock, Setter set);
  ~LoadingCells();

  void beginLoading(models::LoadingTag tag);
  void endLoading(models::LoadingTag tag);

 private:
  struct Cell {
    std::optional<QDateTime> start;
    Clock::TimerId offTimer = 0;
  };
  Clock& clock_;
  Setter set_;
  std::map<models::LoadingTag, Cell> cells_;
};

}  // namespace tarvolen::state
