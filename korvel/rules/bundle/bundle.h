// The rule bundle: one entry of "BundleMRS.7z" in the home directory, opened for a rule provider that has no
// file of its own yet. Every open opens the archive anew; nothing stays open between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::rules::bundle {

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
};

// An open entry and its archive.
class file {
 public:
  virtual ~file() = default;
  // ErrEOF at the end of the entry.
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
  virtual FileInfo Stat() const = 0;
  // Closes the entry, then the archive; both errors joined by a line break when both fail.
  virtual Error Close() = 0;
};
using FilePtr = std::unique_ptr<file>;
using Opener = std::function<Result<FilePtr>()>;

// Opens the entry at name (a path inside the archive): "open bundle file error: %w" when the archive does not
// open, "open path in bundle file error: %w" when it has no such entry.
Result<FilePtr> Open(std::string_view name);
// None for an empty name; else an opener that calls Open each time.
std::optional<Opener> MakeBundleFile(std::string name);

}  // namespace korvel::rules::bundle
