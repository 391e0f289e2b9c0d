/*
 * Keeps one process-wide RunFailureDisplay and turns a captured exception into text, through the
 * installed describe function when there is one.
 */
#include "app/state/utils/run_failure.h"

#include <utility>

namespace tarvolen::state {

namespace {
RunFailureDisplay& installed() {
  static RunFailureDisplay display;
  return display;
}
}  // namespace

void setRunFailureDisplay(RunFailureDisplay display) { installed() = std::move(display); }
const RunFailureDisplay& runFailureDisplay() { return installed(); }

QString exceptionText(const std::exception_ptr& error) {
  try {
    // An exception_ptr reveals its type only when rethrown; `error` must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

QString runFailureText(const std::exception_ptr& error) {
  const auto& display = installed();
  return display.describe ? display.describe(error) : exceptionText(error);
}

}  // namespace tarvolen::state
