/*
 * Unpacks a zip or tar.gz held in memory into a folder, and moves an unpacked tree to its final
 * place. extract recognises the format by its first bytes, then unpack walks the entries, placing
 * them with inDest and writing files with writeEntry under limits for the whole archive. moveDir
 * strips a single top folder and lets moveEntries rename the contents, with copyAll as the way
 * across file systems. The rename step can be replaced through setRenameFunc; that slot is the
 * only shared state.
 */
#include "korvel/component/updater/ui_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "korvel/common/base/format.h"
#include "korvel/component/updater/file_io.h"
#include "korvel/log/log.h"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using file_io::closeFd;
using file_io::sysErr;
using file_io::writeAll;

std::mutex renameMu;
RenameFunc& renameSlot() {
  // Allocated once and never destroyed, so it stays usable while static objects are torn down at
  // exit.
  static auto* f = new RenameFunc();
  return *f;
}
// A replacement must behave like rename: 0 for success, otherwise errno set, because moveEntries
// reads errno to choose between copying and failing.
int renameEntry(const char* from, const char* to) {
  RenameFunc f;
  {
    std::lock_guard lk(renameMu);
    f = renameSlot();
  }
  return f ? f(from, to) : ::rename(from, to);
}

Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error(s ? s : "archive read error");
}

Error mkdirAll(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error::FromSystem(ec.value(), Sprintf("mkdir %s: %s", path, ec.message()));
  return {};
}

// Writes the current entry's data to target with perm.
Error writeEntry(archive* a, const std::string& target, mode_t perm, int64_t& total, int64_t maxBytes) {
  // An archive need not list a folder before the files in it, so parents are made here.
  if (auto e = mkdirAll(fs::path(target).parent_path().string())) return e;
  // The mask drops set-user-ID, set-group-ID and sticky bits. O_NOFOLLOW makes the open fail if
  // the target itself is a symbolic link.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm & 0777);
  if (fd < 0) return sysErr("open", target);
  Error err;
  std::vector<char> buf(65536);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) {
      err = archiveError(a);
      break;
    }
    if (n == 0) break;
    // total runs on across entries. With a maximum of 100, a file of 60 bytes fits and a second of
    // 50 stops the unpacking at 110, before the block that crosses the limit is written.
    total += n;
    if (total > maxBytes) {
      err = Error(Sprintf("unpacked content exceeds %d bytes", maxBytes));
      break;
    }
    if ((err = writeAll(fd, buf.data(), static_cast<size_t>(n), target))) break;
  }
  return closeFd(fd, target, err);
}

Error unpack(std::span<const uint8_t> data, const std::string& dest, compressionType kind, const UnpackLimits& lim) {
  archive* a = archive_read_new();
  if (kind == compressionType::zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  struct freer {
    archive* a;
    ~freer() { archive_read_free(a); }
  } freeIt{a};
  // The reader works directly on the caller's bytes, so data must stay alive until the loop ends.
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) return archiveError(a);
  int64_t total = 0, entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(a);
    // Skipped entries count as well. With a maximum of 3, the fourth header ends the unpacking.
    if (++entries > lim.maxEntries) return Error(Sprintf("archive holds more than %d entries", lim.maxEntries));
    const char* name = archive_entry_pathname(e);
    std::string target;
    if (!inDest(dest, name ? name : "", target)) return Error(Sprintf("invalid file path: %s", target));
    const mode_t mode = archive_entry_perm(e);
    const bool hardlink = archive_entry_hardlink(e) != nullptr;
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: {
        auto err = mkdirAll(target);
        if (kind == compressionType::targz && err) return err;
        // The owner keeps full access, or later entries could not be written into the folder: 0555
        // becomes 0755.
        if (!err && kind == compressionType::targz) ::chmod(target.c_str(), (mode & 0777) | 0700);
        break;
      }
      // Links are not created. inDest compares path texts only, so it would not notice a later
      // entry whose path leads through a link.
      case AE_IFLNK: break;
      case AE_IFREG:
        if (hardlink) break;
        if (auto err = writeEntry(a, target, mode, total, lim.maxBytes)) return err;
        break;
      default:
        // Devices and other special entries: zip has none worth keeping, tar's are skipped.
        break;
    }
  }
}

}  // namespace

std::string_view String(compressionType t) {
  switch (t) {
    case compressionType::zip: return "zip";
    case compressionType::targz: return "tar.gz";
    default: return "unknown";
  }
}

compressionType detectCompressionType(std::span<const uint8_t> d) {
  // The shortest input that the zip test can read; empty data is thus unknown.
  if (d.size() < 4) return compressionType::unknown;
  if (d[0] == 'P' && d[1] == 'K' && d[2] == 3 && d[3] == 4) return compressionType::zip;
  // Two bytes identify gzip, not tar. A gzip of something else gets past this point and is left
  // for the tar reader to reject.
  if (d[0] == 0x1f && d[1] == 0x8b) return compressionType::targz;
  return compressionType::unknown;
}

bool inDest(const std::string& dest, std::string_view name, std::string& target) {
  // Joined as text: an absolute entry name stays below dest, as the check below then sees.
  const fs::path base = fs::path(dest).lexically_normal();
  fs::path joined = fs::path(dest + "/" + std::string(name)).lexically_normal();
  std::string t = joined.string();
  // A folder entry such as "css/" ends in a slash; without it the target is the plain folder path.
  if (t.size() > 1 && t.back() == '/') t.pop_back();
  // Set before the verdict, because the caller prints it when the name is refused.
  target = t;
  const fs::path rel = fs::path(t).lexically_relative(base);
  // For dest "/ui", the name "a/../../x" becomes "/x", which is "../x" relative to the base, and
  // is refused. "..x" passes, since whole path components are compared.
  if (rel.empty() || rel.is_absolute()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

Error extract(std::span<const uint8_t> data, const std::string& dest, const UnpackLimits& limits) {
  auto kind = detectCompressionType(data);
  log::Debugln("compression Type: %s", String(kind));
  if (kind == compressionType::unknown) return Error("unknown or unsupported file type");
  return unpack(data, dest, kind, limits);
}

Error copyAll(const std::string& src, const std::string& dst) {
  std::vector<fs::path> items{fs::path(src)};
  std::error_code ec;
  // symlink_status does not follow links, so a src that is itself a link is copied as a link and
  // not walked.
  if (fs::is_directory(fs::symlink_status(src, ec))) {
    for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      items.push_back(it->path());
    if (ec) return Error::FromSystem(ec.value(), Sprintf("walk %s: %s", src, ec.message()));
  }
  // Sorting puts a folder before its contents, so the folder exists when they are copied. The
  // first item, src itself, stays in front.
  std::sort(items.begin() + 1, items.end());
  for (const auto& item : items) {
    const fs::path rel = item.lexically_relative(src);
    // For src itself the relative path is ".", which maps to dst and not to an entry inside it.
    const std::string target = rel == "." ? dst : (fs::path(dst) / rel).string();
    struct stat st{};
    if (::lstat(item.c_str(), &st) != 0) return sysErr("lstat", item.string());
    if (S_ISREG(st.st_mode)) {
      int in = ::open(item.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return sysErr("open", item.string());
      // O_EXCL refuses to overwrite: a file already at the target ends the copy with an error.
      int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
      if (out < 0) {
        ::close(in);
        return sysErr("open", target);
      }
      Error err;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = Error::FromSystem(errno, Sprintf("Copy %s: %s", target, std::strerror(errno)));
          break;
        }
        if (n == 0) break;
        if ((err = writeAll(out, buf, static_cast<size_t>(n), target))) break;
      }
      ::close(in);
      if ((err = closeFd(out, target, err))) return err;
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      // The link's text is copied unchanged, so a relative link refers to its new surroundings.
      auto to = fs::read_symlink(item, lec);
      if (!lec) fs::create_symlink(to, target, lec);
      if (lec) return Error::FromSystem(lec.value(), Sprintf("symlink %s: %s", target, lec.message()));
    } else if (S_ISDIR(st.st_mode)) {
      if (auto e = mkdirAll(target)) return e;
      ::chmod(target.c_str(), st.st_mode & 07777);
    } else {
      return Error(Sprintf("CopyFS %s: invalid argument", item.string()));
    }
  }
  return {};
}

Error moveEntries(const std::string& src, const std::string& dst) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // The entries are collected before any is moved, because changing a folder during its iteration
  // leaves it unspecified what the iterator returns.
  for (auto it = fs::directory_iterator(src, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  if (ec) return Error::FromSystem(ec.value(), Sprintf("open %s: %s", src, ec.message()));
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string to = (fs::path(dst) / e.filename()).string();
    if (renameEntry(e.c_str(), to.c_str()) == 0) continue;
    // Only EXDEV, a rename across file systems, leads to copying. Any other fault ends the move,
    // and entries already moved stay in dst.
    if (errno != EXDEV) return sysErr("rename", e.string());
    auto err = copyAll(e.string(), to);
    fs::remove_all(e, ec);
    if (err) return err;
  }
  return {};
}

Error moveDir(const std::string& src, const std::string& dst) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(src, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec) return Error::FromSystem(ec.value(), Sprintf("open %s: %s", src, ec.message()));
  // An archive holding only "ui-main/index.html" ends up as dst/index.html. A lone file, or
  // several entries, move as they are. is_directory follows links, hence the extra test that the
  // entry is not one.
  if (entries.size() == 1 && entries[0].is_directory(ec) && !entries[0].is_symlink(ec)) {
    log::Debugln("match the singleRoot: %s", entries[0].path().string());
    return moveEntries(entries[0].path().string(), dst);
  }
  return moveEntries(src, dst);
}

void setRenameFunc(RenameFunc f) {
  std::lock_guard lk(renameMu);
  renameSlot() = std::move(f);
}

}  // namespace korvel::updater
