// The icon editor's preview beside its URL field and its suggestions: a file fades and scales in once its slot
// has widened, and leaves the same way; results that come after the dialog closed change nothing.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/database/schema.h"
#include "app/ui_kit/icons/animation_controller.h"

namespace tarvolen::database {
class IconRecordsDao;
}  // namespace tarvolen::database

namespace tarvolen::ui_kit {

class IconPreviewController {
 public:
  static constexpr std::chrono::milliseconds kDuration{600};
  using Listener = std::function<void()>;

  explicit IconPreviewController(state::Clock& clock);
  ~IconPreviewController();

  double t() const { return animation_ ? animation_->value() : 0; }
  // The slot's width share, the icon's opacity and its growth (these two overshoot 1 before settling).
  double slot() const;
  double fade() const;
  double grow() const;
  const std::optional<QString>& file() const { return file_; }

  int addListener(Listener listener);
  void removeListener(int id);
  std::size_t listenerCount() const { return listeners_.size(); }
  // Stops listening to the animation and releases it; the dialog's close does this before its ticker goes.
  void dispose();
  bool disposed() const { return !animation_; }

  // A file shows at once and the slot opens from where it stands; none closes the slot and clears the file only
  // when the close reaches 0 (at once when already closed).
  void setFile(std::optional<QString> file);

 private:
  void notify();

  std::unique_ptr<AnimationController> animation_;
  int tickId_ = 0;
  int statusId_ = 0;
  std::optional<QString> file_;
  std::map<int, Listener> listeners_;
  int nextId_ = 1;
};

inline void setIconPreviewFile(IconPreviewController& controller, std::optional<QString> file) {
  controller.setFile(std::move(file));
}

// What the preview slot draws: an icon box of side S taking S × slot of width, then a gap of 12 × slot.
struct IconPreviewSlot {
  static constexpr double kGap = 12;
  double side = 0;
  double boxWidth = 0;
  double gapWidth = 0;
  double opacity = 0;  // fade, kept to 0..1
  double scale = 0.5;  // 0.5 + 0.5 × grow, not limited
  std::optional<QString> file;
  bool svg = false;
  double width() const { return boxWidth + gapWidth; }
};
IconPreviewSlot buildIconPreviewSlot(const IconPreviewController& controller, const QString& urlText, double side);
// The slot's side: the large body line height and 28.
inline double iconPreviewSide(double bodyLargeHeight) { return bodyLargeHeight + 28; }

// A file of the image cache (stored or freshly downloaded) or a download's progress.
struct IconFileResult {
  QString path;
  bool fromCache = false;
};
struct IconDownloadProgress {
  qint64 received = 0;
  qint64 total = -1;
};
using IconCacheResult = std::variant<IconFileResult, IconDownloadProgress>;

// What the operations read of the icon editing dialog.
class IconDialogContext {
 public:
  virtual ~IconDialogContext() = default;
  virtual bool mounted() const = 0;
  virtual QString urlText() const = 0;
  virtual IconPreviewController& preview() = 0;
  // Replaces the suggestions as a whole.
  virtual void setSuggestions(std::vector<database::IconRecord> records) = 0;
};

// A file result of the dialog's load replaces the previewed file; progress is ignored; nothing once closed.
void onIconCacheResult(const std::weak_ptr<IconDialogContext>& dialog, const IconCacheResult& result);
// Empties the suggestions, then fills them with the records matching the field's text, newest first, when the
// dialog is still there. Overlapping reloads each assign their own result.
QCoro::Task<void> reloadIconRecords(std::weak_ptr<IconDialogContext> dialog, database::IconRecordsDao& dao);

}  // namespace tarvolen::ui_kit
