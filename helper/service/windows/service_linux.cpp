/*
 * Installs the helper as a systemd service and runs its body. installService stops a unit that is
 * already loaded, then configureAndStart writes the users and token files beside the executable,
 * writes the unit, and has systemctl reload, enable and start it. On the service side, readAccess
 * checks and parses those two files, and serviceMain serves with the result on a detached thread
 * while its own thread waits for a stop signal. The files are the link between the halves, so the
 * format and modes set by writeAccess must keep matching what readAccess accepts.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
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
  // A variable that is set but empty counts as unset and gives the fallback.
  return v && *v ? std::string(v) : std::move(fallback);
}
#endif

std::string ownPath() {
  char buf[PATH_MAX];
  // Resolves the link to the real file. On failure the text is empty and errno is left for
  // installService to report.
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

// When error is set the program never ran and exitCode is still -1, so callers look at error
// first.
struct Run {
  int exitCode = -1;
  std::string out;
  std::string error;  // the program could not be run
};

// Runs a program to its end and collects its standard output; standard error goes wherever this
// process's own goes. The output is read to its end before waitpid, since a child blocked on a
// full pipe would never exit.
Run run(const std::string& program, const std::vector<std::string>& args) {
  Run r;
  int out[2];
  // Both ends close on exec; the copy that dup2 makes as descriptor 1 does not carry the flag, so
  // the child keeps just its standard output.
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
  // A name without a slash is looked up in PATH. The error comes back as the return value, not in
  // errno.
  const int e = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write end, or the read loop below would never see the end of the
  // output.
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
  // A child ended by a signal is reported the way a shell does it: signal 9 gives 128 + 9 = 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class Systemctl {
 public:
  Systemctl(std::string program, std::string unit) : program_(std::move(program)), unit_(std::move(unit)) {}

  // "" when it succeeded, else the failure.
  std::string verb(const std::vector<std::string>& args) {
    // The first argument names the verb in the failure text, so args must not be empty.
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
    // Splits the output into lines and each line at its first '=': "LoadState=loaded" becomes
    // props["LoadState"] = "loaded". A line without '=' is skipped, and a last line without a
    // newline still counts.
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

// Written beside and renamed over, so a failed write leaves the old file whole. The new file has its owner,
// group and mode before it holds a byte.
std::string writeFile(const std::string& path, const std::string& text, mode_t mode, gid_t group) {
  const std::string temp = path + ".new";
  // Removes what an interrupted run may have left, because O_EXCL below refuses an existing name.
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "unable to write " + temp + ": " + osError(errno);
  // The reason is built before close and unlink, either of which could overwrite errno.
  auto fail = [&](const std::string& what) {
    const std::string why = what + temp + ": " + osError(errno);
    close(fd);
    unlink(temp.c_str());
    return why;
  };
  if (fchown(fd, geteuid(), group) != 0) return fail("unable to set the owner of ");
  // Set explicitly because the mode given to open is narrowed by the umask, while fchmod applies
  // it exactly.
  if (fchmod(fd, mode) != 0) return fail("unable to set the mode of ");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("unable to write ");
    done += static_cast<std::size_t>(n);
  }
  // Forces the data to disk before the rename, so a crash cannot leave the final name pointing at
  // a file whose content was never stored.
  if (fsync(fd) != 0) return fail("unable to write ");
  // Does not go through fail, which would close the same descriptor a second time.
  if (close(fd) != 0) {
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

std::string writeUnit(const std::string& dir, const std::string& text) {
  return writeFile(dir + "/" + kServiceName + ".service", text, 0644, getegid());
}

struct Account {
  std::string name;
  gid_t group = 0;
};

// The strings in pw point into buf, so the name is copied into the Account before buf goes away. A
// failed lookup and an unknown uid both give nullopt.
std::optional<Account> accountOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw {};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return Account{pw.pw_name, pw.pw_gid};
}

bool inGroup(const Account& a, gid_t group) {
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // When the array is too small the call fails and puts the needed count in n: for 100 groups, n
  // goes from 64 to 100, the array grows and the second call fills it.
  if (getgrouplist(a.name.c_str(), a.group, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (getgrouplist(a.name.c_str(), a.group, groups.data(), &n) < 0) return false;
  }
  // Cuts the array to the groups really returned. Its unused slots are zero, so without this a
  // search for group 0 would succeed for nearly everyone.
  groups.resize(static_cast<std::size_t>(n));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// A new token readable by the first user's group, and the users; written before the service starts to read them.
std::string writeAccess(const std::string& dir, const std::vector<uid_t>& users) {
  if (users.empty()) return "no user to install the helper service for";
  // The token file gets one group, the primary group of the first user, so the order of users
  // matters and each further user must belong to that group to be able to read the token.
  const auto first = accountOf(users.front());
  if (!first) return "no account has uid " + std::to_string(users.front());
  std::string list;
  for (const uid_t uid : users) {
    const auto a = accountOf(uid);
    if (!a) return "no account has uid " + std::to_string(uid);
    if (!inGroup(*a, first->group)) {
      return "user " + a->name + " is not in group " + std::to_string(first->group) + ", which may read the token";
    }
    list += std::to_string(uid) + "\n";
  }
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // May deliver fewer bytes than asked or be interrupted, hence the loop until all 32 are there.
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "unable to make the access token: " + osError(errno);
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Two digits per byte, high half first: 0xa7 becomes "a7", and 32 bytes give the 64 digits that
  // isLowerHex64 demands.
  for (const unsigned char b : raw) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  token.push_back('\n');
  // A failure here returns before the token file is touched, so the previous token stays in place.
  if (auto e = writeFile(dir + "/" + kUsersFileName, list, 0644, getegid()); !e.empty()) return e;
  return writeFile(dir + "/" + kTokenFileName, token, 0640, first->group);
}

std::string startUnlessRunning(Systemctl& ctl) {
  auto props = ctl.show();
  if (!props) return props.error();
  // A property missing from the output reads as an empty text, which is not "active" and so leads
  // to a start.
  if ((*props)["ActiveState"] == "active") return {};
  return ctl.verb({"start", ctl.unit()});
}

// The order matters: the access files must exist before the service starts, and systemd has to
// reload before it can enable and start the unit just written. The first failure ends the
// sequence, and the steps already done are not undone.
std::string configureAndStart(Systemctl& ctl, const Settings& s, const std::string& text,
                              const std::vector<uid_t>& users) {
  const std::string dir = std::filesystem::path(ownPath()).parent_path().string();
  if (auto e = writeAccess(dir, users); !e.empty()) return e;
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

namespace {

// The file's text when it is a regular file owned by the service's user that no one else can write and, beyond
// `readers` (the group's read bit), no one else can read; else why not.
std::expected<std::string, std::string> readOwnFile(const std::string& path, mode_t readers) {
  // With O_NOFOLLOW a symbolic link as the last part of the path is refused. The tests below use
  // the open descriptor, so they apply to the very file that is then read, even if the name is
  // replaced meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno == ENOENT ? std::string("missing") : osError(errno));
  struct stat st {};
  std::string why;
  // The mode test keeps the bits of group and others and removes those in readers. With readers =
  // 040, mode 0640 leaves 040 & ~040 = 0 and passes, 0644 leaves 04 and is refused, and 0660
  // leaves 020 and is refused.
  if (fstat(fd, &st) != 0) why = osError(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  else if (st.st_uid != geteuid()) why = "not owned by uid " + std::to_string(geteuid());
  else if ((st.st_mode & 077 & ~readers) != 0) why = "open to others than its owner and the allowed users";
  std::string text;
  if (why.empty()) {
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!why.empty()) return std::unexpected(why);
  return text;
}

}  // namespace

Access readAccess(const std::string& helperDir) {
  Access access;
  auto token = readOwnFile(helperDir + "/" + kTokenFileName, S_IRGRP);
  if (token) {
    // writeAccess ends the token with a newline, so trailing line ends and blanks are dropped
    // before the length is checked.
    std::string text = std::move(*token);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (isLowerHex64(text)) access.token = std::move(text);
    else token = std::unexpected(std::string("not 64 lowercase hexadecimal digits"));
  }
  if (!token) std::fprintf(stderr, "%s ignored: %s\n", kTokenFileName, token.error().c_str());
  auto users = readOwnFile(helperDir + "/" + kUsersFileName, S_IRGRP | S_IROTH);
  if (users) {
    std::size_t at = 0;
    while (at < users->size()) {
      std::size_t end = users->find('\n', at);
      if (end == std::string::npos) end = users->size();
      const std::string line = users->substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      char* stop = nullptr;
      errno = 0;
      const unsigned long uid = std::strtoul(line.c_str(), &stop, 10);
      // strtoul would accept leading blanks and a sign, so the first character must be a digit.
      // The highest uid taken is 4294967294, since 4294967295 is (uid_t)-1, which system calls
      // read as "no uid".
      if (errno != 0 || *stop != 0 || line.front() < '0' || line.front() > '9' || uid > UINT32_MAX - 1) {
        // One bad line discards the whole list, including the uids already read. The break is
        // needed because users no longer holds a text for the loop condition to look at.
        access.users.clear();
        users = std::unexpected("not one uid per line: " + line);
        break;
      }
      access.users.push_back(static_cast<uid_t>(uid));
    }
  }
  if (!users) std::fprintf(stderr, "%s ignored: %s\n", kUsersFileName, users.error().c_str());
  return access;
}

void serviceMain(const Settings& s, const Access& access) {
  // Blocked before any thread starts, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Static, so the captureless handlers can reach them and they stay valid for the detached
  // thread. The log comes first because the slot is built on it.
  static hub::LogRing log;
  static hub::CoreSlot slot(log);
  static const hub::Handlers handlers{
      [](const hub::StartParams& p, uid_t caller) { return slot.startCoreProcess(p.path, p.arg, caller); },
      [] { slot.stopCoreProcess(); },
      [] { return log.joined(); },
  };
  // hardware_concurrency may return 0. At least two workers are kept, so that one blocked in a
  // handler still leaves another for new requests.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::thread([port = s.port, access, threads] {
    // Any return from serve is taken as a failure and ends the process with 1, though the main
    // thread is still in sigwait.
    const std::string failure = hub::serve(port, access.token, access.users, handlers, threads);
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
  // Leaves without running static destructors, because the serving thread may still be using log,
  // slot and handlers. The streams are flushed by hand above, as _Exit may not do it.
  std::_Exit(0);
}

// A path made only of ASCII letters, digits and / . _ - + comes back as it is. Anything else is
// wrapped in double quotes with its special characters escaped: /opt/my app/50% becomes "/opt/my
// app/50%%", since systemd would take a single % as the start of a specifier.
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
        // Other control characters are written as hexadecimal escapes, so byte 1 becomes \x01.
        // Bytes from 128 up, as in UTF-8 names, pass unchanged inside the quotes.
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

std::expected<std::vector<uid_t>, std::string> installUsers(const std::vector<std::string>& args) {
  static constexpr std::string_view kAllow = "--allow-user=";
  std::vector<uid_t> users;
  auto add = [&users](uid_t uid) {
    // Drops repeats but keeps the order given, because writeAccess takes the token's group from
    // the first user.
    if (std::find(users.begin(), users.end(), uid) == users.end()) users.push_back(uid);
  };
  for (const auto& a : args) {
    if (!a.starts_with(kAllow)) continue;
    const std::string who = a.substr(kAllow.size());
    std::vector<char> buf(16384);
    passwd pw {};
    passwd* found = nullptr;
    // The account name is tried first, so a name made only of digits wins over the uid with the
    // same number.
    if (getpwnam_r(who.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
      add(pw.pw_uid);
      continue;
    }
    char* stop = nullptr;
    const unsigned long uid = std::strtoul(who.c_str(), &stop, 10);
    // No look at errno is needed: on overflow strtoul returns ULONG_MAX, which is above the limit
    // and refused. The empty text is tested first, before front() is used.
    if (who.empty() || *stop != 0 || who.front() < '0' || who.front() > '9' || uid > UINT32_MAX - 1) {
      return std::unexpected("no user named " + who);
    }
    add(static_cast<uid_t>(uid));
  }
  if (!users.empty()) return users;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    char* stop = nullptr;
    const unsigned long uid = std::strtoul(v, &stop, 10);
    // A malformed value ends the installation with an error; it does not fall through to the next
    // variable or to the real user.
    if (*stop != 0 || v[0] < '0' || v[0] > '9' || uid > UINT32_MAX - 1) {
      return std::unexpected(std::string(name) + " is not a uid");
    }
    return std::vector<uid_t>{static_cast<uid_t>(uid)};
  }
  return std::vector<uid_t>{getuid()};
}

// A service that is already running holds the access data it was started with, and
// startUnlessRunning leaves an active unit alone. It therefore has to be stopped before the new
// token and unit are written.
std::string installService(const Settings& s, const std::vector<uid_t>& users) {
  const std::string exe = ownPath();
  if (exe.empty()) return "unable to find the helper's own path: " + osError(errno);
  const std::string text = unitText(exe);
  std::string unit = kServiceName;
  unit += ".service";
  Systemctl ctl(s.systemctl, unit);
  auto props = ctl.show();
  if (!props) return props.error();
  const std::string load = (*props)["LoadState"];
  if (load.empty() || load == "not-found") return configureAndStart(ctl, s, text, users);
  // Up to kStopPolls rounds of 250 ms, so 40 rounds allow about 10 seconds plus the time systemctl
  // takes. The first round uses the state fetched above; later ones ask again.
  for (int poll = 0; poll < kStopPolls; ++poll) {
    if (poll != 0) {
      props = ctl.show();
      if (!props) return props.error();
    }
    const std::string state = (*props)["ActiveState"];
    // A unit in state "failed" has no running process either, so it counts as stopped.
    if (state == "inactive" || state == "failed") return configureAndStart(ctl, s, text, users);
    if (state != "deactivating") ctl.verb({"stop", ctl.unit()});  // its outcome shows in the next poll
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return "helper service did not stop before reconfiguration";
}

}  // namespace helper::service
