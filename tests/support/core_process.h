// A test's stand-in for the application's end of the core's pipe: owns the socket (in a fresh 0700 directory),
// starts tarvolenCore with its path, and speaks frames with it. Standard output and error are kept in files.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class CoreProcess {
 public:
  using ms = std::chrono::milliseconds;

  // Creates the directory and listens; call Start to run the core.
  CoreProcess() {
    char tmpl[] = "/tmp/core-pipe-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0700);
    socketPath_ = dir_ + "/app.sock";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath_.c_str(), sizeof a.sun_path - 1);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 4);
  }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  ~CoreProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseSocket();
    if (listenFd_ >= 0) ::close(listenFd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts `executable` with `args` (by default the socket path) and the extra "NAME=value" environment entries,
  // each in place of an inherited entry of its name.
  bool Start(const std::string& executable, std::optional<std::vector<std::string>> args = std::nullopt,
             const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{executable};
    if (args) argv.insert(argv.end(), args->begin(), args->end());
    else argv.push_back(socketPath_);
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string_view inherited(*e);
      const auto named = [&](const std::string& x) {
        const auto eq = x.find('=');
        return eq != std::string::npos && inherited.starts_with(std::string_view(x).substr(0, eq + 1));
      };
      if (std::none_of(env.begin(), env.end(), named)) envs.emplace_back(*e);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> ev;
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, executable.c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Starts the core and takes its connection.
  bool StartAndAccept(const std::string& executable, const std::vector<std::string>& env = {}) {
    return Start(executable, std::nullopt, env) && Accept();
  }

  bool Accept(ms limit = ms(20000)) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  static std::string Frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string f{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
    f.append(payload);
    return f;
  }

  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
  bool SendFrame(std::string_view payload) { return SendRaw(Frame(payload)); }

  // {"id", "method", "data"} as the application builds it.
  static std::string Request(const std::string& id, const std::string& method, boost::json::value data) {
    return boost::json::serialize(boost::json::object{{"id", id}, {"method", method}, {"data", std::move(data)}});
  }
  bool Send(const std::string& id, const std::string& method, boost::json::value data = nullptr) {
    return SendFrame(Request(id, method, std::move(data)));
  }

  // The next frame's payload; none at the end of the stream or after `limit`.
  std::optional<std::string> ReadFrame(ms limit = ms(20000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (in_.size() >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(in_.data());
        const std::size_t n = h[0] | h[1] << 8 | h[2] << 16 | std::size_t(h[3]) << 24;
        if (in_.size() >= 4 + n) {
          std::string body = in_.substr(4, n);
          in_.erase(0, 4 + n);
          return body;
        }
      }
      const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char buf[1 << 16];
      const ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r <= 0) return std::nullopt;
      in_.append(buf, static_cast<std::size_t>(r));
    }
  }

  // The next reply or event as an object. The application's parser takes nothing else: a frame that is not a
  // JSON object in strict UTF-8 fails the test (and is skipped).
  std::optional<boost::json::object> ReadMessage(ms limit = ms(20000)) {
    for (;;) {
      auto f = ReadFrame(limit);
      if (!f) return std::nullopt;
      boost::system::error_code ec;
      auto v = boost::json::parse(*f, ec);  // refuses bytes that are no UTF-8
      if (!ec && v.is_object()) return std::move(v.get_object());
      const std::string why = "the core sent a frame the application cannot read (" +
                              (ec ? ec.message() : std::string("no object")) + "): " + f->substr(0, 300);
#ifdef ADD_FAILURE
      ADD_FAILURE() << why;
#else
      std::fprintf(stderr, "%s\n", why.c_str());
      std::abort();
#endif
    }
  }

  // Sends a request and waits for its reply; other frames read meanwhile are kept for Others().
  std::optional<boost::json::object> Call(const std::string& method, boost::json::value data = nullptr,
                                          ms limit = ms(30000)) {
    const std::string id = method + "#" + std::to_string(++seq_);
    if (!Send(id, method, std::move(data))) return std::nullopt;
    return WaitReply(id, limit);
  }
  std::optional<boost::json::object> WaitReply(const std::string& id, ms limit = ms(30000)) {
    for (auto it = others_.begin(); it != others_.end(); ++it)
      if (it->at("id") == id.c_str()) {
        auto o = std::move(*it);
        others_.erase(it);
        return o;
      }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = ReadMessage(left);
      if (!m) return std::nullopt;
      if (auto* v = m->if_contains("id"); v && v->is_string() && v->get_string() == id) return m;
      others_.push_back(std::move(*m));
    }
  }
  std::deque<boost::json::object>& Others() { return others_; }

  // The application closing its end.
  void CloseSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The exit code, -signal for a signal, none while it runs after `limit`. The limits are generous: an
  // instrumented core on a loaded machine takes seconds to start.
  std::optional<int> WaitExit(ms limit = ms(20000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(ms(5));
    }
    return std::nullopt;
  }

  std::string Stdout() const { return readAll(dir_ + "/stdout"); }
  std::string Stderr() const { return readAll(dir_ + "/stderr"); }
  const std::string& SocketPath() const { return socketPath_; }
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  int Fd() const { return fd_; }

 private:
  static std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string socketPath_;
  int listenFd_ = -1;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string in_;
  std::deque<boost::json::object> others_;
  int seq_ = 0;
};

}  // namespace testsupport
