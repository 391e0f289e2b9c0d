// Where the core link shows notices and the error-details dialog. The application state joins this to its own
// notices; until a sink is installed nothing is shown.
#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "app/core_link/core_failure.h"

namespace tarvolen::corelink {

struct NoticeAction {
  QString label;
  std::function<void()> onPressed;
};

class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  // A short notice; an empty text shows nothing.
  virtual void showNotice(const QString& text, std::optional<NoticeAction> action = std::nullopt) = 0;
  // The confirmation dialog with `title` and `message` and no Cancel button.
  virtual void showConfirmDialog(const QString& title, const QString& message) = 0;
};

// The installed sink, or none. Not owned.
NoticeSink* noticeSink();
void setNoticeSink(NoticeSink* sink);

// The failure's text as a notice whose "Error details" action opens the same text in the dialog.
void showCoreFailure(const CoreFailure& failure, NoticeSink* sink = noticeSink());

}  // namespace tarvolen::corelink
