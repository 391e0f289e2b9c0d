// The helper as a service: the service body, its Stop, and the installer (a systemd unit on Linux).
#pragma once

#include <cstdint>
#include <string>

namespace helper::service {

inline constexpr char kServiceName[] = "tarvolenHelperService";
inline constexpr char kTokenFileName[] = "helper-token";
inline constexpr int kStopPolls = 40;

// What tests may change from the environment; fixed in a build without the test layer.
struct Settings {
  std::uint16_t port;
  std::string unitDir;    // where the unit file goes
  std::string systemctl;  // the program driven by the installer
};
Settings settings();

// The token: a root-owned 0600 "helper-token" beside the executable, else the one this build was made with.
std::string accessToken(const std::string& helperDir, const std::string& builtIn);

// Serves until SIGTERM (Stop): the core is stopped, then the process ends with 0. A failed bind ends it with 1.
[[noreturn]] void serviceMain(const Settings& s, const std::string& token);

// Writes the unit and brings the service up; the empty text, or the failure (without "Error: ").
std::string installService(const Settings& s);

// ExecStart's quoting: unchanged when nothing in it is special to systemd.
std::string systemdQuote(const std::string& path);

}  // namespace helper::service
