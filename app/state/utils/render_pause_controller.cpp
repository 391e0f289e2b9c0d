/*
 * Switches frame production off after a delay and back on at once; paused_ keeps both directions
 * idempotent, so suspendFrames() and restoreFrames() strictly alternate.
 */
#include "app/state/utils/render_pause_controller.h"

#include <utility>

#include "app/models/enums.h"

namespace tarvolen::state {

RenderPauseController::RenderPauseController(KeyedThrottler& throttler, FrameScheduling& frames,
                                             std::function<void(const QString&)> log)
    : throttler_(throttler), frames_(frames), log_(std::move(log)) {}

void RenderPauseController::schedulePause() {
  throttler_.call(models::FunctionTag::renderPause, [this] { pause(); }, false, kPauseAfter);
}

void RenderPauseController::pause() {
  if (paused_) return;
  paused_ = true;
  frames_.suspendFrames();
  if (log_) log_(QStringLiteral("pause"));
}

void RenderPauseController::resumeRendering() {
  // Done even when not paused: a timer still running would otherwise suspend the frames after this
  // call.
  throttler_.cancel(models::FunctionTag::renderPause);
  if (!paused_) return;
  paused_ = false;
  frames_.restoreFrames();
  frames_.scheduleFrame();
  if (log_) log_(QStringLiteral("resume"));
}

void RenderPauseController::resumeAndReschedulePause() {
  // Resuming first removes the old key, so the throttler accepts the new call and the full 5 s
  // start over.
  resumeRendering();
  schedulePause();
}

}  // namespace tarvolen::state
