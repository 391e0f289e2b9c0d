/*
 * Starts and kills the one core process. A start resolves the requested path, compares it with the
 * core file beside the helper, checks who may change that file and its folders, and launches it
 * from the descriptor already opened. A detached thread then carries the child's stderr into the
 * log. The child's pid is read and written under slot_, while starts_ spans a whole start and is
 * taken first.
 */
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helper/service/hub/hub.h"
#include "platform/launcher/launcher.h"

namespace helper::hub {
namespace {

using platform::launcher::osError;

std::expected<std::string, int> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return std::unexpected(errno);
  return std::string(buf);
}

// Nobody but root and this process's user may change it.
std::string untrustedWhy(const struct stat& st, bool folder) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  // A root-owned sticky folder, such as one with mode 1777, passes because the sticky bit keeps
  // other users from renaming or deleting entries they do not own.
  if (folder && st.st_uid == 0 && (st.st_mode & S_ISVTX)) return {};
  return (st.st_mode & S_IWOTH) ? "writable by everyone" : "writable by its group";
}

void readCoreStderr(int fd, LogRing& log) {
  LineSplitter split([&log](std::string_view line) { log.push(line); });
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    split.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  split.finish();
  close(fd);
}

}  // namespace

std::expected<int, std::string> openTrustedProgram(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(osError(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    close(fd);
    return std::unexpected(osError(e));
  }
  std::string why = S_ISREG(st.st_mode) ? untrustedWhy(st, false) : "not a regular file";
  if (!why.empty()) {
    close(fd);
    return std::unexpected(path + " is " + why);
  }
  // For /opt/app/core this checks /opt/app, /opt and /. The root is its own parent, which ends the
  // loop after it has been checked too.
  for (std::filesystem::path dir = std::filesystem::path(path).parent_path();; dir = dir.parent_path()) {
    struct stat ds {};
    if (stat(dir.c_str(), &ds) != 0) {
      const int e = errno;
      close(fd);
      return std::unexpected(osError(e));
    }
    why = untrustedWhy(ds, true);
    if (!why.empty()) {
      close(fd);
      return std::unexpected("folder " + dir.string() + " is " + why);
    }
    if (dir == dir.parent_path()) break;
  }
  return fd;
}

std::string CoreSlot::startCoreProcess(const std::string& path, const std::string& arg, uid_t caller) {
  std::lock_guard whole(starts_);
  std::string self = helperPath_;
  if (self.empty()) {
    auto own = canonical("/proc/self/exe");
    if (!own) return "Helper path error: " + osError(own.error());
    self = *own;
  }
  const std::filesystem::path dir = std::filesystem::path(self).parent_path();
  if (dir.empty()) return "Helper directory is unavailable";
  auto expected = canonical((dir / kCoreFileName).string());
  if (!expected) return "Core path error: " + osError(expected.error());
  auto requested = canonical(path);
  if (!requested) return "Requested core path error: " + osError(requested.error());
  if (*requested != *expected) return std::string("The helper only starts the bundled ") + kCoreFileName;
  // Opened once: what was checked is what runs.
  auto program = openTrustedProgram(*expected);
  if (!program) return "Core path error: " + program.error();

  // Must run before slot_ is taken below, since stopCoreProcess locks that non-recursive mutex
  // itself. The pause happens only if a core was held.
  if (stopCoreProcess()) std::this_thread::sleep_for(std::chrono::milliseconds(750));

  std::lock_guard lock(slot_);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    const std::string why = osError(errno);
    close(*program);
    log_.push(why);
    return why;
  }
  const platform::launcher::Launched child = platform::launcher::launch(
      *program, *expected, arg, err[1], {std::string(kPeerUidVariable) + "=" + std::to_string(caller)});
  close(*program);
  // The parent's copy of the write end has to go, or the reader would never see end of file after
  // the core exits.
  close(err[1]);
  if (child.pid < 0) {
    close(err[0]);
    log_.push(child.error);
    return child.error;
  }
  core_ = child.pid;
  try {
    // The thread is detached and holds a reference to the log, so the LogRing must outlive it.
    std::thread([fd = err[0], &log = log_] { readCoreStderr(fd, log); }).detach();
  } catch (const std::system_error& e) {
    // No reader: the pipe is closed, so the core's writes to stderr fail rather than block.
    close(err[0]);
    log_.push(std::string("Unable to read the core's standard error: ") + e.what());
  }
  return {};
}

bool CoreSlot::stopCoreProcess() {
  std::lock_guard lock(slot_);
  if (!core_) return false;
  const pid_t pid = *core_;
  core_.reset();
  // Until waitpid collects the child its pid cannot be reused, so a core that has already exited
  // by itself is still the process addressed here.
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace helper::hub
