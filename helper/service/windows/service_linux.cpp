#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helper/service/hub/hub.h"
#include "helper/service/windows/service.h"
#include "platform/launcher/launcher.h"

extern char** environ;

namespace helper::service {
namespace {

using platform::launcher::osError;

#ifdef TARVOLEN_HELPER_TEST_LAYER
std::string fromEnv(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}
#endif

std::string ownPath() {
  char buf[PATH_MAX];
  if (!realpath("/proc/self/exe", buf)) return {};
  return buf;
}

bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Run {
  int exitCode = -1;
  std::string out;
  std::string error;  // the program could not be run
};

Run run(const std::string& program, const std::vector<std::string>& args) {
  Run r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.error = osError(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int e = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (e != 0) {
    close(out[0]);
    r.error = osError(e);
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class Systemctl {
 public:
  Systemctl(std::string program, std::string unit) : program_(std::move(program)), unit_(std::move(unit)) {}

  // "" when it succeeded, else the failure.
  std::string verb(const std::vector<std::string>& args) {
    const Run r = run(program_, args);
    if (!r.error.empty()) return "systemctl " + args.front() + " failed: " + r.error;
    if (r.exitCode != 0) return "systemctl " + args.front() + " failed with exit code " + std::to_string(r.exitCode);
    return {};
  }

  // LoadState and ActiveState, or the failure.
  std::expected<std::map<std::string, std::string>, std::string> show() {
    const Run r = run(program_, {"show", unit_, "--no-pager", "-p", "LoadState,ActiveState"});
    if (!r.error.empty()) return std::unexpected("systemctl show failed: " + r.error);
    if (r.exitCode != 0) return std::unexpected("systemctl show failed with exit code " + std::to_string(r.exitCode));
    std::map<std::string, std::string> props;
    std::size_t at = 0;
    while (at < r.out.size()) {
      std::size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(at, end - at);
      if (const auto eq = line.find('='); eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
    }
    return props;
  }

  const std::string& unit() const { return unit_; }

 private:
  std::string program_;
  std::string unit_;
};

std::string unitText(const std::string& exe) {
  std::string text = "[Unit]\nDescription=";
  text += kServiceName;
  text += "\n\n[Service]\nType=simple\nUser=root\nExecStart=";
  text += systemdQuote(exe);
  text += "\n\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

// Written beside and renamed over, so a failed write leaves the old unit whole.
std::string writeUnit(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/" + kServiceName + ".service";
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return "unable to write " + temp + ": " + osError(errno);
  fchmod(fd, 0644);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = osError(errno);
      close(fd);
      unlink(temp.c_str());
      return "unable to write " + temp + ": " + why;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const std::string why = osError(errno);
    unlink(temp.c_str());
    return "unable to write " + temp + ": " + why;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = osError(errno);
    unlink(temp.c_str());
    return "unable to replace " + path + ": " + why;
  }
  return {};
}

std::string startUnlessRunning(Systemctl& ctl) {
  auto props = ctl.show();
  if (!props) return props.error();
  if ((*props)["ActiveState"] == "active") return {};
  return ctl.verb({"start", ctl.unit()});
}

std::string configureAndStart(Systemctl& ctl, const Settings& s, const std::string& text) {
  if (auto e = writeUnit(s.unitDir, text); !e.empty()) return e;
  if (auto e = ctl.verb({"daemon-reload"}); !e.empty()) return e;
  if (auto e = ctl.verb({"enable", ctl.unit()}); !e.empty()) return e;
  return startUnlessRunning(ctl);
}

}  // namespace

Settings settings() {
  Settings s{hub::kPort, "/etc/systemd/system", "systemctl"};
#ifdef TARVOLEN_HELPER_TEST_LAYER
  const std::string port = fromEnv("TARVOLEN_HELPER_TEST_PORT", {});
  if (!port.empty()) s.port = static_cast<std::uint16_t>(std::stoul(port));
  s.unitDir = fromEnv("TARVOLEN_HELPER_TEST_UNIT_DIR", s.unitDir);
  s.systemctl = fromEnv("TARVOLEN_HELPER_TEST_SYSTEMCTL", s.systemctl);
#endif
  return s;
}

std::string accessToken(const std::string& helperDir, const std::string& builtIn) {
  const std::string path = helperDir + "/" + kTokenFileName;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) std::fprintf(stderr, "%s ignored: %s\n", kTokenFileName, osError(errno).c_str());
    return builtIn;
  }
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) why = osError(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  else if (st.st_uid != 0) why = "not owned by root";
  else if ((st.st_mode & 077) != 0) why = "readable or writable by others than root";
  std::string text;
  if (why.empty()) {
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!isLowerHex64(text)) why = "not 64 lowercase hexadecimal digits";
  }
  close(fd);
  if (!why.empty()) {
    std::fprintf(stderr, "%s ignored: %s\n", kTokenFileName, why.c_str());
    return builtIn;
  }
  return text;
}

void serviceMain(const Settings& s, const std::string& token) {
  // Blocked before any thread starts, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  static hub::LogRing log;
  static hub::CoreSlot slot(log);
  static const hub::Handlers handlers{
      [](const hub::StartParams& p) { return slot.startCoreProcess(p.path, p.arg); },
      [] { slot.stopCoreProcess(); },
      [] { return log.joined(); },
  };
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::thread([port = s.port, token, threads] {
    const std::string failure = hub::serve(port, token, handlers, threads);
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }).detach();
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  slot.stopCoreProcess();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

std::string systemdQuote(const std::string& path) {
  bool plain = true;
  for (const unsigned char c : path) {
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+')) plain = false;
  }
  if (plain) return path;
  std::string out = "\"";
  for (const unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 32 || c == 127) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string installService(const Settings& s) {
  const std::string exe = ownPath();
  if (exe.empty()) return "unable to find the helper's own path: " + osError(errno);
  const std::string text = unitText(exe);
  std::string unit = kServiceName;
  unit += ".service";
  Systemctl ctl(s.systemctl, unit);
  auto props = ctl.show();
  if (!props) return props.error();
  const std::string load = (*props)["LoadState"];
  if (load.empty() || load == "not-found") return configureAndStart(ctl, s, text);
  for (int poll = 0; poll < kStopPolls; ++poll) {
    if (poll != 0) {
      props = ctl.show();
      if (!props) return props.error();
    }
    const std::string state = (*props)["ActiveState"];
    if (state == "inactive" || state == "failed") return configureAndStart(ctl, s, text);
    if (state != "deactivating") ctl.verb({"stop", ctl.unit()});  // its outcome shows in the next poll
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return "helper service did not stop before reconfiguration";
}

}  // namespace helper::service
