#include "app/state/utils/render_pause_controller.h"

#include <utility>

namespace tarvolen {

RenderPauseController::RenderPauseController(KeyedThrottler& throttler, TimingKey key, FrameScheduling& frames,
                                             std::function<void(const QString&)> log)
    : throttler_(throttler), key_(std::move(key)), frames_(frames), log_(std::move(log)) {}

void RenderPauseController::schedulePause() {
  throttler_.call(key_, [this] { pause(); }, false, kPauseAfter);
}

void RenderPauseController::pause() {
  if (paused_) return;
  paused_ = true;
  frames_.suspendFrames();
  if (log_) log_(QStringLiteral("pause"));
}

void RenderPauseController::resumeRendering() {
  throttler_.cancel(key_);
  if (!paused_) return;
  paused_ = false;
  frames_.restoreFrames();
  frames_.scheduleFrame();
  if (log_) log_(QStringLiteral("resume"));
}

void RenderPauseController::resumeAndReschedulePause() {
  resumeRendering();
  schedulePause();
}

}  // namespace tarvolen
