#include <cctype>

#include "korvel/component/process/process.h"

namespace korvel::process {

Error FindProcessMode::Set(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "strict") {
    v_ = Strict;
  } else if (lower == "always") {
    v_ = Always;
  } else if (lower == "off") {
    v_ = Off;
  } else {
    return Error("invalid find process mode");
  }
  return {};
}

std::string FindProcessMode::String() const {
  switch (v_) {
    case Always: return "always";
    case Off: return "off";
    default: return "strict";
  }
}

const Error& ErrInvalidNetwork() {
  static const Error& e = *new Error("invalid network");
  return e;
}
const Error& ErrNotFound() {
  static const Error& e = *new Error("process not found");
  return e;
}
const Error& ErrPlatformNotSupport() {
  static const Error& e = *new Error("not support on this platform");
  return e;
}

Result<std::string> FindPackageName(const constant::Metadata&) { return Fail(ErrPlatformNotSupport()); }

}  // namespace korvel::process
