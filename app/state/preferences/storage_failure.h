// The one error of the preference store: which operation failed and why.
#pragma once

#include <string>

namespace tarvolen::state {

struct StorageFailure {
  std::string operation;  // "read", "write" or "verify"
  std::string reason;

  friend bool operator==(const StorageFailure&, const StorageFailure&) = default;
  std::string text() const {
    return "Local settings " + operation + " failed (" + reason + "). Existing settings were kept.";
  }
};

}  // namespace tarvolen::state
