// File steps shared by the geodata checks and the updaters.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::geodata {

// Writes content to a new file beside path, runs check on it, and only then renames it over path (a reader that
// still maps the old file keeps it). The parent folder is made (0755) when missing; an existing one keeps its
// mode. On any failure path is untouched and the new file is gone.
Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                  const std::function<Error(const std::string& tempPath)>& check = nullptr);

// Runs check on the finished file tempPath and then renames it over path; on any failure tempPath is removed and
// path is untouched. The parent folder is made (0755) when missing; an existing one keeps its mode.
Error InstallFile(const std::string& tempPath, const std::string& path,
                  const std::function<Error(const std::string& tempPath)>& check = nullptr);

// Makes the parent folder of path when missing (0755); a folder that exists keeps its mode.
Error MakeParentDir(const std::string& path);

// A new name beside path for a file that will replace it.
std::string TempFileName(const std::string& path);

// Whether the two files hold the same bytes (false when either cannot be read).
bool SameContent(const std::string& a, const std::string& b);

// The whole file; "open <path>: <reason>" style errors.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace korvel::geodata
