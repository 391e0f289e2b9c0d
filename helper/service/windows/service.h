// The helper as a service: the service body, its Stop, and the installer (a systemd unit on Linux).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

namespace helper::service {

inline constexpr char kServiceName[] = "tarvolenHelperService";
inline constexpr char kTokenFileName[] = "helper-token";
inline constexpr char kUsersFileName[] = "helper-users";
inline constexpr int kStopPolls = 40;

// What tests may change from the environment; fixed in a build without the test layer.
struct Settings {
  std::uint16_t port;
  std::string unitDir;    // where the unit file goes
  std::string systemctl;  // the program driven by the installer
};
Settings settings();

// Who may use the service, as the installer left it beside the executable: the token of "helper-token" (owned
// by the service's user, 0640 at most, group-readable for the allowed users) and the uids of "helper-users"
// (one per line, owned by the service's user, writable by it alone). A file that is missing or fails a test
// leaves its part empty, which lets nobody in; the reason goes to standard error, the token never does.
struct Access {
  std::string token;
  std::vector<uid_t> users;
};
Access readAccess(const std::string& helperDir);

// Serves until SIGTERM (Stop): the core is stopped, then the process ends with 0. A failed bind ends it with 1.
[[noreturn]] void serviceMain(const Settings& s, const Access& access);

// The users the installation is for: each "--allow-user=<name or uid>", else the one who asked for the
// installation (PKEXEC_UID, then SUDO_UID), else the real user. The uids, or why not.
std::expected<std::vector<uid_t>, std::string> installUsers(const std::vector<std::string>& args);

// Makes a new token and records `users` beside the executable, writes the unit and brings the service up; the
// empty text, or the failure (without "Error: ").
std::string installService(const Settings& s, const std::vector<uid_t>& users);

// ExecStart's quoting: unchanged when nothing in it is special to systemd.
std::string systemdQuote(const std::string& path);

}  // namespace helper::service
