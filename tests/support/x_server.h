// An X server of the test program's own (Xvfb on a free display, found through -displayfd) and, when asked, a
// window manager on it; DISPLAY points at it while it lives.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tarvolen::testing {

class XServer {
 public:
  // `windowManager` null for none.
  XServer(const char* xvfb, const char* windowManager, const char* screen = "1280x800x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      // A test that dies without its destructors takes its server along.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execl(xvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    if (!windowManager) return;
    wm_ = ::fork();
    if (wm_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(windowManager, windowManager, "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(700 * 1000);
  }
  ~XServer() {
    for (pid_t p : {wm_, xvfb_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return !display_.empty(); }

 private:
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string display_;
};

}  // namespace tarvolen::testing
