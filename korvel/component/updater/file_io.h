// The file steps the updater's copies share: a system error that names the step and the file, and writes and
// closes that report the first fault.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/common/base/format.h"

namespace korvel::updater::file_io {

inline Error sysErr(std::string_view step, const std::string& path) {
  return Error::FromSystem(errno, Sprintf("%s %s: %s", step, path, std::strerror(errno)));
}

// Closes fd; a close fault is reported only when err holds none.
inline Error closeFd(int fd, const std::string& path, Error err) {
  if (::close(fd) != 0 && !err) return sysErr("close", path);
  return err;
}

inline Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysErr("copy into", path);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace korvel::updater::file_io
