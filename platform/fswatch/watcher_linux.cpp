#include "platform/fswatch/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace platform::fswatch {
namespace {

using korvel::Error;

// Shared with the thread, so that a callback that drops the last owner of the watcher does not pull the
// state from under the thread that runs it.
struct shared {
  int ino = -1;
  int stop = -1;
  std::map<int, std::set<std::string>> dirs;
  std::function<void()> cb;
  ~shared() {
    if (ino >= 0) ::close(ino);
    if (stop >= 0) ::close(stop);
  }
};

void run(const std::shared_ptr<shared>& s) {
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    pollfd fds[2] = {{s->ino, POLLIN, 0}, {s->stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(s->ino, buf, sizeof buf);
    if (n <= 0) continue;
    bool hit = false;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      auto it = s->dirs.find(ev->wd);
      if (it != s->dirs.end() && ev->len > 0 && it->second.count(ev->name)) hit = true;
    }
    if (hit) s->cb();
  }
}

class inotifyWatcher final : public Watcher {
 public:
  explicit inotifyWatcher(std::shared_ptr<shared> s) : s_(std::move(s)) {
    thread_ = std::thread([s = s_] { run(s); });
  }
  ~inotifyWatcher() override { Close(); }

  void Close() override {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(s_->stop, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // closed from its own callback: the thread ends when the callback returns
    } else {
      thread_.join();
    }
  }

 private:
  std::shared_ptr<shared> s_;
  std::thread thread_;
};

}  // namespace

korvel::Result<std::unique_ptr<Watcher>> Watch(std::vector<std::string> paths, std::function<void()> onChange) {
  auto s = std::make_shared<shared>();
  s->cb = std::move(onChange);
  s->ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s->ino < 0) return korvel::Fail(Error::FromSystem(errno, std::string("inotify: ") + std::strerror(errno)));
  s->stop = ::eventfd(0, EFD_CLOEXEC);
  if (s->stop < 0) return korvel::Fail(Error::FromSystem(errno, std::string("eventfd: ") + std::strerror(errno)));
  for (const auto& p : paths) {
    std::filesystem::path fp(p);
    auto dir = fp.parent_path().empty() ? std::filesystem::path(".") : fp.parent_path();
    // Close-after-write and rename-into cover editors and atomic replacement; a plain modify would report
    // half-written files.
    int wd = ::inotify_add_watch(s->ino, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    if (wd < 0) return korvel::Fail(Error::FromSystem(errno, "watch " + dir.string() + ": " + std::strerror(errno)));
    s->dirs[wd].insert(fp.filename().string());
  }
  return std::unique_ptr<Watcher>(std::make_unique<inotifyWatcher>(std::move(s)));
}

}  // namespace platform::fswatch
