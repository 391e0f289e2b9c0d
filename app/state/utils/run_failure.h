// How a guarded run's failure is described and shown. The state only logs and hands it on; the core link installs
// its own form (its failures carry the core's text and an "Error details" action). Until then nothing is shown.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <QString>

namespace tarvolen::state {

struct RunFailureDisplay {
  // The failure's text for the log; none: exceptionText.
  std::function<QString(const std::exception_ptr&)> describe;
  // Shows it as a notice, or in the dialog titled `title`.
  std::function<void(const std::exception_ptr&, bool asNotice, const std::optional<QString>& title)> show;
};

void setRunFailureDisplay(RunFailureDisplay display);
const RunFailureDisplay& runFailureDisplay();

// A standard exception's text, else "unknown error".
QString exceptionText(const std::exception_ptr& error);
// The installed description, else exceptionText.
QString runFailureText(const std::exception_ptr& error);

}  // namespace tarvolen::state
