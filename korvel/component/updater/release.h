// What a release package must be before it may replace the running executable, and the unpackers that take
// its executable out. No coroutines here: the fuzz targets build this file alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::updater {

// True for a version text that is safe in a file name: letters, digits and ".-_+", no "..", a letter or digit
// first and last.
bool PlainVersionText(std::string_view v);

// An ELF executable for this processor.
Error CheckExecutable(const std::string& path);

// The first entry of a zip archive, a regular file with a plain name, written into updateDir with perm; the
// written path.
Result<std::string> ZipFileUnpack(const std::string& packagePath, const std::string& updateDir, mode_t perm);
// The decompressed content of a gzip file under the name its header records (else the package's name without
// ".gz"), in updateDir.
Result<std::string> GzFileUnpack(const std::string& packagePath, const std::string& updateDir, mode_t perm);

}  // namespace korvel::updater
