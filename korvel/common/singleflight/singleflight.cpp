#include "korvel/common/singleflight/singleflight.h"

#include <execinfo.h>

#include <cstdlib>

namespace korvel::singleflight {

namespace {

// The current thread's stack, one frame a line, without the first line (this function's own frame).
std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string s;
  for (int i = 1; i < n; i++) {
    s += names ? names[i] : "?";
    s += '\n';
  }
  std::free(names);
  return s;
}

}  // namespace

Error PanicError(std::exception_ptr fault) {
  std::string what = "unknown fault";
  Error cause;
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    what = e.Text();
    cause = e;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string text = what + "\n\n" + stackTrace();
  if (cause) return Error::Wrap(std::move(text), {cause});
  return Error(std::move(text));
}

}  // namespace korvel::singleflight
