// The file side of the external UI download: unpacking a zip or gzip-compressed tar archive held in memory into
// a folder (every entry checked to stay inside it, links dropped, size and entry count bounded), and moving a
// folder's entries into another. No coroutines here: the fuzz targets build this file alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::updater {

enum class compressionType { unknown, zip, targz };
// "unknown", "zip", "tar.gz"
std::string_view String(compressionType t);
// From the first bytes: a zip local-file header, or the gzip magic; at least 4 bytes are needed.
compressionType detectCompressionType(std::span<const uint8_t> data);

struct UnpackLimits {
  int64_t maxBytes = int64_t{512} << 20;  // all entries' data together
  int64_t maxEntries = 100000;
};

// Unpacks data into dest. Errors: "unknown or unsupported file type", "invalid file path: %s" (an entry that
// would land outside dest), "unpacked content exceeds %d bytes", "archive holds more than %d entries", and the
// archive's or the file system's own.
Error extract(std::span<const uint8_t> data, const std::string& dest, const UnpackLimits& limits = {});

// The target of an archive entry: dest joined with name, cleaned; false when it is not inside dest.
bool inDest(const std::string& dest, std::string_view name, std::string& target);

// Moves every entry of src into dst (renamed, or copied and removed when the two lie on different file
// systems); the first failure stops it.
Error moveEntries(const std::string& src, const std::string& dst);
// The same, except that a src holding a single folder gives that folder's entries.
Error moveDir(const std::string& src, const std::string& dst);
// Copies the tree at src to dst, which must not exist yet.
Error copyAll(const std::string& src, const std::string& dst);

// The rename the moves use; tests put a failing one in.
using RenameFunc = std::function<int(const char* from, const char* to)>;
void setRenameFunc(RenameFunc f);

}  // namespace korvel::updater
