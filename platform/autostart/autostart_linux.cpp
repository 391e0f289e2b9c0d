/*
 * Turns launch at login on by writing a desktop entry and off by deleting it. The state is read
 * back from disk each time instead of being cached, so edits made by other programs count. A new
 * entry is written to a temporary file and then renamed over the old one, so a session starting
 * meanwhile does not read half an entry.
 */
#include "platform/autostart/autostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvolen::platform {

namespace fs = std::filesystem;

namespace {

fs::path defaultConfigHome() {
  // The XDG rules ignore relative paths, so an empty or relative value falls back to HOME.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".config";
}

// Exec quoting of the desktop entry format: the path in double quotes, with its specials escaped.
std::string quoteExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A percent sign starts a field code in Exec and is doubled: /opt/a$b/50% becomes
    // "/opt/a\$b/50%%".
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

AutoLaunch::AutoLaunch(std::string name, fs::path executable, fs::path configHome)
    : name_(std::move(name)), executable_(std::move(executable)),
      configHome_(configHome.empty() ? defaultConfigHome() : std::move(configHome)) {}

fs::path AutoLaunch::entryPath() const { return configHome_ / "autostart" / (name_ + ".desktop"); }

bool AutoLaunch::isEnabled() const {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink at this path counts as not enabled, as does
  // a missing file.
  if (!fs::is_regular_file(fs::symlink_status(entryPath(), ec))) return false;
  std::ifstream in(entryPath());
  std::string line;
  while (std::getline(in, line))
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  return true;
}

std::expected<void, std::string> AutoLaunch::enable() {
  std::error_code ec;
  fs::create_directories(entryPath().parent_path(), ec);
  if (ec) return std::unexpected("create autostart folder: " + ec.message());
  std::ostringstream entry;
  entry << "[Desktop Entry]\nType=Application\nName=" << name_ << "\nExec=" << quoteExec(executable_.string())
        << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  const fs::path tmp = entryPath().string() + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << entry.str();
    if (!out) return std::unexpected("write autostart entry");
  }
  fs::rename(tmp, entryPath(), ec);
  if (ec) return std::unexpected("write autostart entry: " + ec.message());
  return {};
}

std::expected<void, std::string> AutoLaunch::disable() {
  std::error_code ec;
  // Removing a missing file sets no error, so disabling twice succeeds.
  fs::remove(entryPath(), ec);
  if (ec) return std::unexpected("remove autostart entry: " + ec.message());
  return {};
}

std::expected<void, std::string> AutoLaunch::setAutoLaunch(bool enabled) {
  // A hidden entry counts as disabled: passing false leaves it in place, passing true rewrites it.
  if (isEnabled() == enabled) return {};
  return enabled ? enable() : disable();
}

}  // namespace tarvolen::platform
