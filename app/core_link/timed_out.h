// A start or stop step whose wait ran past its limit; its text is the failure's detail.
#pragma once

#include <stdexcept>

namespace tarvolen::corelink {

class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvolen::corelink
