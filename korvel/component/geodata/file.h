// File steps shared by the geodata checks and the updaters.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::geodata {

// Writes content to a new file beside path, runs check on it, and only then renames it over path (a reader that
// still maps the old file keeps it). The parent folder is made (0755) when missing. On any failure path is
// untouched and the new file is gone.
Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                  const std::function<Error(const std::string& tempPath)>& check = nullptr);

// The whole file; "open <path>: <reason>" style errors.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace korvel::geodata
