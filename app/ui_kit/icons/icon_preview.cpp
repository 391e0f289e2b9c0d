/*
 * Runs one animation value forward to show a file and backward to hide it, and derives the slot's
 * width, opacity and scale from it through two curves that split the run. Ticks and file changes
 * reach the listeners through notify, and buildIconPreviewSlot turns the controller's current
 * values into what is drawn. The free functions feed cache results and database records to a
 * dialog they hold only weakly.
 */
#include "app/ui_kit/icons/icon_preview.h"

#include <algorithm>

#include "app/database/icon_records_dao.h"
#include "app/ui_kit/icons/icon_decode.h"

namespace tarvolen::ui_kit {

namespace {

const IntervalCurve& slotCurve() {
  static const IntervalCurve c(0.0, 0.6, QPointF(0.42, 0.0), QPointF(0.58, 1.0));
  return c;
}
// Starts where slotCurve ends: of the 600 ms run the slot takes the first 360 and the icon the
// last 240.
const IntervalCurve& popCurve() {
  static const IntervalCurve c(0.6, 1.0, QPointF(0.175, 0.885), QPointF(0.32, 1.275));
  return c;
}

}  // namespace

IconPreviewController::IconPreviewController(state::Clock& clock)
    : animation_(std::make_unique<AnimationController>(clock, kDuration)) {
  tickId_ = animation_->addListener([this] { notify(); });
  statusId_ = animation_->addStatusListener([this](AnimationController::Status s) {
    // Only a close that ran to its end clears; one interrupted by a new file never reaches here.
    if (s == AnimationController::Status::dismissed && file_) {
      file_.reset();
      notify();
    }
  });
}

IconPreviewController::~IconPreviewController() { dispose(); }

void IconPreviewController::dispose() {
  if (!animation_) return;
  // Both listeners capture `this`, so they are removed before the animation is released.
  // Afterwards t() is 0 and setFile does nothing.
  animation_->removeListener(tickId_);
  animation_->removeStatusListener(statusId_);
  animation_.reset();
  listeners_.clear();
}

double IconPreviewController::slot() const { return slotCurve().transform(t()); }
double IconPreviewController::fade() const { return popCurve().transform(t()); }
double IconPreviewController::grow() const { return popCurve().transform(t()); }

void IconPreviewController::setFile(std::optional<QString> file) {
  if (!animation_) return;
  if (file) {
    file_ = std::move(file);
    notify();
    animation_->forward();
    return;
  }
  if (animation_->value() == 0) {
    // There is no close to run from 0, so the file is cleared here and not by the status listener.
    // The stop also ends an opening that has not yet moved off 0.
    animation_->stop();
    file_.reset();
    notify();
    return;
  }
  animation_->reverse();
}

int IconPreviewController::addListener(Listener listener) {
  listeners_.emplace(nextId_, std::move(listener));
  return nextId_++;
}

void IconPreviewController::removeListener(int id) { listeners_.erase(id); }

void IconPreviewController::notify() {
  // Listeners run from a copy, so one may add or remove listeners meanwhile; one removed during
  // the round is still called in it.
  std::vector<Listener> copy;
  for (const auto& [_, l] : listeners_) copy.push_back(l);
  for (const auto& l : copy) l();
}

IconPreviewSlot buildIconPreviewSlot(const IconPreviewController& controller, const QString& urlText, double side) {
  IconPreviewSlot slot;
  const double s = controller.slot();
  slot.side = side;
  slot.boxWidth = side * s;
  slot.gapWidth = IconPreviewSlot::kGap * s;
  // The overshoot would leave the valid opacity range, while the scale keeps it: a growth of 1.1
  // gives opacity 1 and scale 1.05.
  slot.opacity = std::clamp(controller.fade(), 0.0, 1.0);
  slot.scale = 0.5 + 0.5 * controller.grow();
  slot.file = controller.file();
  slot.svg = isSvgUrl(urlText);
  return slot;
}

void onIconCacheResult(const std::weak_ptr<IconDialogContext>& dialog, const IconCacheResult& result) {
  auto d = dialog.lock();
  if (!d || !d->mounted()) return;
  if (const auto* file = std::get_if<IconFileResult>(&result)) setIconPreviewFile(d->preview(), file->path);
}

QCoro::Task<void> reloadIconRecords(std::weak_ptr<IconDialogContext> dialog, database::IconRecordsDao& dao) {
  std::string text;
  {
    // The strong pointer ends with this block, so the waiting search does not keep a closed dialog
    // alive; it is locked again after the wait.
    auto d = dialog.lock();
    if (!d) co_return;
    d->setSuggestions({});
    text = d->urlText().toStdString();
  }
  const auto query = dao.searchIconRecords(std::move(text));
  auto records = co_await query.get();
  auto d = dialog.lock();
  if (!d || !d->mounted()) co_return;
  // A failed search leaves the emptied list (the dialog's no-records state).
  if (records) d->setSuggestions(std::move(*records));
}

}  // namespace tarvolen::ui_kit
