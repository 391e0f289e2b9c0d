/*
 * Decides whether a downloaded package may be used and takes the executable out of it. Both
 * unpackers settle the output name first, accept only a bare file name, and then let extract
 * stream the data into the update folder under the download limit. CheckExecutable looks at the
 * header of a file on disk without running it, and PlainVersionText judges a version text before
 * it becomes part of a file name. The functions share no state; failures come back as errors.
 */
#include "korvel/component/updater/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "korvel/common/base/format.h"
#include "korvel/component/geodata/fetch.h"
#include "korvel/component/updater/file_io.h"
#include "platform/os/os.h"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using file_io::closeFd;
using file_io::sysErr;
using file_io::writeAll;

// A bare file name: no folder part, not "." or "..".
bool bareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Declared right after the reader is created, so that each early return frees it.
struct archiveCloser {
  archive* a;
  ~archiveCloser() { archive_read_free(a); }
};

// Copies the current entry's data to target, at most the download limit: a small archive may unpack into a huge
// file.
Error extract(archive* a, const std::string& target, mode_t perm) {
  const size_t limit = geodata::DownloadLimit();
  size_t written = 0;
  // The mode given to open is cut by the umask and ignored for a file that already exists, so
  // fchmod sets it again. With perm 0755 and umask 027, open alone would give 0750.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return sysErr("open target", target);
  ::fchmod(fd, perm);
  char buf[65536];
  Error err;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      err = Errorf("copy from archive: %s", archive_error_string(a));
      break;
    }
    // written never exceeds limit, so the subtraction cannot wrap. With a limit of 100 and 60
    // written, a block of 50 is refused because 50 > 40, before any of it reaches the file.
    if (static_cast<size_t>(n) > limit - written) {
      err = Errorf("copy from archive: entry larger than %d bytes", limit);
      break;
    }
    written += static_cast<size_t>(n);
    if ((err = writeAll(fd, buf, static_cast<size_t>(n), target))) break;
  }
  // Closing can report a write fault too, so it comes before the decision to delete. A failed
  // extraction leaves no partial file under the target name.
  err = closeFd(fd, target, err);
  if (err) ::unlink(target.c_str());
  return err;
}

}  // namespace

// "v1.2.0" and "1.2+b3" pass; "1..2", "-1", "1." and "1/2" do not. The casts to unsigned char
// matter, as isalnum is undefined for negative char values.
bool PlainVersionText(std::string_view v) {
  if (v.empty() || v.find("..") != std::string_view::npos) return false;
  // Starts and ends with a letter or digit, so that the package name built from it holds no ".." either.
  if (!std::isalnum(static_cast<unsigned char>(v.front())) || !std::isalnum(static_cast<unsigned char>(v.back())))
    return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != '+') return false;
  return true;
}

Error CheckExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", path);
  unsigned char h[64] = {};
  ssize_t n = ::read(fd, h, sizeof h);
  ::close(fd);
  // Bytes 18 and 19 are the last ones used below, hence the minimum of 20. A shorter file, even
  // one with the right magic, is refused here.
  if (n < 20 || std::memcmp(h, "\x7f" "ELF", 4) != 0) return Errorf("%s is not an ELF executable", path);
  // Both fields are put together low byte first, so bytes 62 and 0 give 62. That reading holds for
  // little-endian files only, which the test of h[5] below demands.
  uint16_t type = static_cast<uint16_t>(h[16] | (h[17] << 8));
  uint16_t machine = static_cast<uint16_t>(h[18] | (h[19] << 8));
  int wantClass = 2, wantMachine = 0;
  auto arch = platform::os::ArchName();
  if (arch == "amd64") wantMachine = 62;
  if (arch == "arm64") wantMachine = 183;
  if (arch == "386") wantClass = 1, wantMachine = 3;
  // The class byte is 2 for 64-bit and 1 for 32-bit files. Type 2 is a fixed-address executable
  // and type 3 a position-independent one; shared libraries carry type 3 as well, so they are not
  // told apart.
  if (h[4] != wantClass || h[5] != 1 || machine != wantMachine || (type != 2 && type != 3))
    return Errorf("%s is not an executable for %s", path, arch);
  return {};
}

Result<std::string> ZipFileUnpack(const std::string& packagePath, const std::string& updateDir,
                                               mode_t perm) {
  archive* a = archive_read_new();
  archiveCloser closer{a};
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, packagePath.c_str(), 65536) != ARCHIVE_OK)
    return Fail(Errorf("open zip archive %s: %s", packagePath, archive_error_string(a)));
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return Fail("no files in the zip archive");
  // A warning still yields a usable entry, so reading goes on.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(Errorf("zip file Open(): %s", archive_error_string(a)));
  if (archive_entry_filetype(e) == AE_IFDIR) return Fail("the target file is a directory");
  const char* raw = archive_entry_pathname(e);
  // A missing name becomes an empty one, which bareName refuses.
  std::string name = raw ? raw : "";
  // Written only under its own plain name, directly in the update folder.
  if (!bareName(name)) return Fail(Errorf("zip entry %q is not a plain file name", name));
  if (archive_entry_filetype(e) != AE_IFREG) return Fail(Errorf("zip entry %q is not a regular file", name));
  std::string target = updateDir + "/" + name;
  if (auto err = extract(a, target, perm)) return Fail(err);
  return target;
}

Result<std::string> GzFileUnpack(const std::string& packagePath, const std::string& updateDir,
                                              mode_t perm) {
  // The name stored in the gzip header (FNAME), else the package's name without ".gz".
  std::string name = fs::path(packagePath).filename().string();
  name.resize(name.size() - 3);
  {
    int fd = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(sysErr("open package", packagePath));
    unsigned char h[4096];
    ssize_t n = ::read(fd, h, sizeof h);
    ::close(fd);
    // The fixed gzip header takes 10 bytes, and bit 0x08 of the flags says that a name follows.
    if (n >= 10 && h[0] == 0x1f && h[1] == 0x8b && (h[3] & 0x08)) {
      size_t p = 10;
      // An optional extra field stands before the name: two length bytes, then that many bytes. A
      // length of 5 puts the name at 12 + 5 = 17. If the length bytes were not read, p becomes n
      // and the loop below finds no name.
      if (h[3] & 0x04) p = n >= 12 ? 12 + static_cast<size_t>(h[10] | (h[11] << 8)) : static_cast<size_t>(n);
      std::string stored;
      while (p < static_cast<size_t>(n) && h[p]) stored += static_cast<char>(h[p++]);
      // Only the part after the last slash counts. A stored name ending in a slash leaves nothing,
      // and the package's name is kept.
      if (auto slash = stored.find_last_of('/'); slash != std::string::npos) stored = stored.substr(slash + 1);
      if (!stored.empty()) name = stored;
    }
  }
  if (!bareName(name)) return Fail(Errorf("gzip file name %q is not a plain file name", name));
  archive* a = archive_read_new();
  archiveCloser closer{a};
  archive_read_support_filter_gzip(a);
  // The raw format presents the decompressed stream as a single entry, whatever it contains.
  archive_read_support_format_raw(a);
  if (archive_read_open_filename(a, packagePath.c_str(), 65536) != ARCHIVE_OK)
    return Fail(Errorf("open gzip stream %s: %s", packagePath, archive_error_string(a)));
  archive_entry* e = nullptr;
  if (archive_read_next_header(a, &e) != ARCHIVE_OK)
    return Fail(Errorf("gzip decompressor: %s", archive_error_string(a)));
  std::string target = updateDir + "/" + name;
  if (auto err = extract(a, target, perm)) return Fail(err);
  return target;
}

}  // namespace korvel::updater
