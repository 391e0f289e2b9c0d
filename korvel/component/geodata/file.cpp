/*
 * Replaces files by way of a temporary neighbour, using plain blocking system calls. ReplaceFile
 * writes and syncs the content and then hands over to InstallFile, which runs the caller's check
 * and renames; a finished download can enter at InstallFile directly. The temporary name lies in
 * the target's folder because rename works only within one file system. From its call on,
 * InstallFile is responsible for the temporary file and removes it when a step fails.
 */
#include "korvel/component/geodata/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "korvel/common/base/format.h"
#include "korvel/common/base/thread_rng.h"

namespace korvel::geodata {
namespace {

// Reads errno, so it must run before the close and unlink calls of the clean-up, which may change
// it.
Error sysErr(std::string_view op, const std::string& path) {
  return Error::FromSystem(errno, Sprintf("%s %s: %s", op, path, std::strerror(errno)));
}

}  // namespace

Error MakeParentDir(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part, and there is nothing to make.
  if (parent.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(parent, ec)) return {};
  // The umask may cut the mode of new folders, so the innermost one is set to 0755 afterwards; a
  // failure of that step is ignored.
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error(Sprintf("mkdir %s: %s", parent.string(), ec.message()));
  ::chmod(parent.c_str(), 0755);
  return {};
}

std::string TempFileName(const std::string& path) {
  auto& rng = ThreadEngine<std::mt19937_64>();
  // The random 64-bit suffix keeps parallel writers of one path apart, and O_EXCL at the open
  // catches a clash.
  return Sprintf("%s.tmp-%x", path, rng());
}

Error InstallFile(const std::string& tmp, const std::string& path,
                  const std::function<Error(const std::string&)>& check) {
  if (auto e = MakeParentDir(path)) {
    ::unlink(tmp.c_str());
    return e;
  }
  // The check sees the complete file while readers of path still get the old one.
  if (check) {
    if (auto e = check(tmp)) {
      ::unlink(tmp.c_str());
      return e;
    }
  }
  // The name changes over in one step, so a reader opens either the old file or the new one,
  // whole.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysErr("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

bool SameContent(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  auto sa = std::filesystem::file_size(a, ec1), sb = std::filesystem::file_size(b, ec2);
  if (ec1 || ec2 || sa != sb) return false;
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  static constexpr size_t kChunk = 65536;
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  while (same) {
    ssize_t na = ::read(fa, ba.data(), kChunk), nb = ::read(fb, bb.data(), kChunk);
    // This covers a failed read of b as well: na is at least 0 at the comparison and cannot equal
    // a negative nb.
    if (na < 0 || na != nb) {
      same = false;
    } else if (na == 0) {
      break;
    } else {
      same = std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                  const std::function<Error(const std::string&)>& check) {
  // Nothing has been created yet, so this failure needs no clean-up.
  if (auto e = MakeParentDir(path)) return e;
  std::string tmp = TempFileName(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sysErr("open", tmp);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysErr("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = sysErr("close", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return InstallFile(tmp, path, check);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysErr("open", path));
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation. The loop reads to the end, so a file that grows or
  // reports size 0 is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysErr("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace korvel::geodata
