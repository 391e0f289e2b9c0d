/*
 * Starts child programs from one dedicated thread and reports whether the exec worked. launch()
 * hands a job to that thread through a single slot guarded by the mutex, then sleeps until the job
 * is marked done. The thread forks, and the child rearranges its descriptors and calls fexecve. A
 * close-on-exec pipe carries the outcome back: an errno means failure, end of file means the new
 * program is running. Jobs therefore run strictly one after another.
 */
#include "platform/launcher/launcher.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <linux/close_range.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform::launcher {
namespace {

// Lives on the stack of the waiting caller and only borrows its strings, which is enough because
// run() does not return before the job is done.
struct Job {
  int programFd;
  const std::string* argv0;
  const std::string* arg;
  int stderrFd;
  const std::vector<std::string>* env;
  Launched result;
  bool done = false;
};

// The one forking thread: started at first use, never ended.
class Forker {
 public:
  static Forker& get() {
    // Never deleted: the detached thread keeps using this object until the process ends.
    static Forker* f = new Forker;
    return *f;
  }

  Launched run(int programFd, const std::string& argv0, const std::string& arg, int stderrFd,
               const std::vector<std::string>& env) {
    Job job{programFd, &argv0, &arg, stderrFd, &env, {}, false};
    std::unique_lock lock(mutex_);
    jobs_wait_.wait(lock, [&] { return job_ == nullptr; });
    job_ = &job;
    wake_.notify_all();
    // The flag belongs to the job because the slot may already hold another caller's job by the
    // time this one wakes.
    done_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  Forker() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return job_ != nullptr; });
      Job* job = job_;
      // Runs with the mutex held, so other callers wait through the fork and the exec. The job
      // must not be touched once the lock is released, as its owner may then return.
      job->result = forkOne(*job);
      job->done = true;
      job_ = nullptr;
      done_.notify_all();
      jobs_wait_.notify_all();
    }
  }

  static Launched forkOne(const Job& job) {
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) return {-1, osError(errno)};
    const pid_t parent = getpid();
    // Everything the child needs is prepared before the fork: it may only make async-signal-safe calls.
    const char* argv[] = {job.argv0->c_str(), job.arg->c_str(), nullptr};
    // This process's environment, each variable named in job.env replaced by that entry.
    std::vector<const char*> envp;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(job.env->begin(), job.env->end(), [&](const std::string& own) {
        // For "PATH=/x" eq is 4 and the first five characters, "PATH=", are compared, so
        // "PATHEXT=..." is not replaced. An entry without '=' replaces nothing and is simply
        // appended.
        const std::size_t eq = own.find('=');
        return entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(own).substr(0, eq + 1);
      });
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& own : *job.env) envp.push_back(own.c_str());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      const int e = errno;
      close(status[0]);
      close(status[1]);
      return {-1, osError(e)};
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      // A blocked signal mask and ignored signals survive exec, so the child would otherwise start
      // with this process's settings.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
      int err = armParentDeathSignal(parent);
      // Moved out of the way first, so no target slot below holds one of the others.
      const int prog = err == 0 ? fcntl(job.programFd, F_DUPFD, 100) : -1;
      const int stat = err == 0 ? fcntl(status[1], F_DUPFD, 100) : -1;
      const int errFd = err == 0 ? fcntl(job.stderrFd, F_DUPFD, 100) : -1;
      if (err == 0 && (prog < 0 || stat < 0 || errFd < 0)) err = errno;
      // Standard error, the program at 3 and the status pipe at 4; from 3 up everything closes on exec.
      if (err == 0 && (dup2(errFd, 2) < 0 || dup2(prog, 3) < 0 || dup2(stat, 4) < 0)) err = errno;
      const int out = err == 0 ? 4 : status[1];
      // Drops the copies made at 100 and above along with whatever else was inherited.
      if (err == 0 && syscall(SYS_close_range, 5u, ~0u, 0u) != 0) err = errno;
      // dup2 cleared close-on-exec on 3 and 4. Without setting it again the status pipe would stay
      // open in the new program and the parent's read would not see end of file.
      if (err == 0 && syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) err = errno;
      if (err == 0) {
        fexecve(3, const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
        err = errno;
      }
      const ssize_t w = write(out, &err, sizeof err);
      (void)w;
      _exit(127);
    }
    close(status[1]);
    int childErr = 0;
    ssize_t n;
    do {
      n = read(status[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    close(status[0]);
    // Four bytes mean the child failed before or in exec and is about to exit, so it is reaped
    // here. After a successful start, reaping the pid is left to the caller.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      int ignored;
      while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      return {-1, osError(childErr)};
    }
    return {pid, {}};
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_, jobs_wait_;
  Job* job_ = nullptr;
};

}  // namespace

Launched launch(int programFd, const std::string& argv0, const std::string& arg, int stderrFd,
                const std::vector<std::string>& env) {
  return Forker::get().run(programFd, argv0, arg, stderrFd, env);
}

int armParentDeathSignal(pid_t expectedParent) {
  const int err = prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ? errno : 0;
  // A parent that died before the request was made sends no signal: the child would be left behind.
  if (getppid() != expectedParent) _exit(127);
  return err;
}

std::string osError(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace platform::launcher
