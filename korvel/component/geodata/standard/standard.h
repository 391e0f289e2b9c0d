// The "standard" geodata loader: decodes a whole list file and takes the named entry. It keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::geodata::standard {

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);
// The whole content of the named file in the home directory.
Result<std::string> ReadAsset(std::string_view name);

}  // namespace korvel::geodata::standard
