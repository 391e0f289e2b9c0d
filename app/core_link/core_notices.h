// Where the core link shows notices and the error-details dialog. The application state joins this to its own
// notices; until a sink is installed nothing is shown.
#pragma once

#include <exception>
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

// How a guarded run reports its failure.
enum class FailureDisplay { notice, dialog };
// A failed guarded run: a CoreFailure shown as a notice goes through showCoreFailure; any other failure shows its
// text as a notice, or in the dialog titled `title` ("tip" when none).
void showRunFailure(const std::exception_ptr& error, FailureDisplay display,
                    const std::optional<QString>& title = std::nullopt, NoticeSink* sink = noticeSink());
// Makes errorText and showRunFailure (on the sink installed at the time) what guarded runs use for failures.
void installRunFailureDisplay();

}  // namespace tarvolen::corelink
