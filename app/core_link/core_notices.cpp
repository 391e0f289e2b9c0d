/*
 * Shows core failures to the user through a notice sink, with one process-wide slot for the
 * installed one. showRunFailure() picks between notice and dialog, and a CoreFailure shown as a
 * notice goes on to showCoreFailure(), which adds an action that opens the details.
 * installRunFailureDisplay() plugs this into the general failure display.
 */
#include "app/core_link/core_notices.h"

#include "app/l10n/app_localizations.h"
#include "app/state/utils/run_failure.h"

namespace tarvolen::corelink {

namespace {
NoticeSink*& sinkSlot() {
  static NoticeSink* sink = nullptr;
  return sink;
}
}  // namespace

NoticeSink* noticeSink() { return sinkSlot(); }
void setNoticeSink(NoticeSink* sink) { sinkSlot() = sink; }

void showCoreFailure(const CoreFailure& failure, NoticeSink* sink) {
  if (!sink) return;
  const QString text = describeCoreFailure(failure);
  const QString label = l10n::currentAppLocalizations().coreErrorDetails();
  // The action keeps the raw sink pointer, so the sink must live as long as the notice can be
  // clicked. The text stays as built here, while the dialog title is looked up on the click.
  sink->showNotice(text, NoticeAction{label, [sink, text] {
                                        sink->showConfirmDialog(l10n::currentAppLocalizations().coreErrorDetails(),
                                                                text);
                                      }});
}

void showRunFailure(const std::exception_ptr& error, FailureDisplay display, const std::optional<QString>& title,
                    NoticeSink* sink) {
  if (!sink) return;
  if (display == FailureDisplay::notice) {
    // Rethrown only to tell the type: other errors fall out of the try block and get a plain
    // notice without the details action.
    try {
      std::rethrow_exception(error);
    } catch (const CoreFailure& f) {
      showCoreFailure(f, sink);
      return;
    } catch (...) {
    }
    sink->showNotice(errorText(error));
    return;
  }
  sink->showConfirmDialog(title.value_or(l10n::currentAppLocalizations().tip()), errorText(error));
}

void installRunFailureDisplay() {
  state::setRunFailureDisplay(state::RunFailureDisplay{
      [](const std::exception_ptr& e) { return errorText(e); },
      [](const std::exception_ptr& e, bool asNotice, const std::optional<QString>& title) {
        showRunFailure(e, asNotice ? FailureDisplay::notice : FailureDisplay::dialog, title);
      }});
}

}  // namespace tarvolen::corelink
