#include "korvel/component/geodata/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "korvel/common/base/format.h"

namespace korvel::geodata {
namespace {

Error sysErr(std::string_view op, const std::string& path) {
  return Error::FromSystem(errno, Sprintf("%s %s: %s", op, path, std::strerror(errno)));
}

std::string tempName(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return Sprintf("%s.tmp-%x", path, rng());
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                  const std::function<Error(const std::string&)>& check) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(Sprintf("mkdir %s: %s", parent.string(), ec.message()));
    ::chmod(parent.c_str(), 0755);
  }
  std::string tmp = tempName(path);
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
  if (check) {
    if (auto e = check(tmp)) {
      ::unlink(tmp.c_str());
      return e;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysErr("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysErr("open", path));
  std::string out;
  struct stat st {};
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
