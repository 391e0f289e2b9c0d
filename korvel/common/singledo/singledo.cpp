/*
 * Turns a caught exception into an Error by rethrowing it: an Error gets wrapped, unrecognised
 * types become "unknown fault".
 */
#include "korvel/common/singledo/singledo.h"

namespace korvel::singledo {

Error FaultError(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return Error::Wrap(e.Text(), {e});
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
  }
  return Error("unknown fault");
}

}  // namespace korvel::singledo
