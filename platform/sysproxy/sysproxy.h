// The desktop's system proxy: pointed at a local port with a bypass list, or switched off. GNOME keeps it in
// the gsettings schema org.gnome.system.proxy, KDE in kioslaverc; the backend is chosen by the running desktop.
// Every call is blocking (a child process or a file write): callers run it off the UI thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvolen::sysproxy {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // True when the desktop's setting, read back, now sends through 127.0.0.1 on `port` with that bypass list;
  // false when it did not take it; an error when the backend could not be run at all.
  virtual std::expected<bool, std::string> start(int port, const std::vector<std::string>& bypass) = 0;
  // True when the setting, read back, is off.
  virtual std::expected<bool, std::string> stop() = 0;

  // The desktop's own proxy settings, so that they can be put back: each key with its value as the desktop
  // writes it, or none when the key is not set. In the order they are to be written back.
  using Settings = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // The backend's name in a backup ("gnome", "kde").
  virtual std::string name() const = 0;
  virtual std::expected<Settings, std::string> save() = 0;
  // True when the saved settings, read back, are in force again.
  virtual std::expected<bool, std::string> restore(const Settings& settings) = 0;
  // Switches the proxy off only while it points at 127.0.0.1: a user's own proxy stays. True when no proxy
  // of ours is left.
  virtual std::expected<bool, std::string> clearOwn() = 0;
};

// What "system_proxy_backup.json" holds: the backend's name and its saved settings.
struct ProxyBackup {
  std::string desktop;
  SystemProxy::Settings settings;
  bool operator==(const ProxyBackup&) const = default;
};
std::string formatProxyBackup(const ProxyBackup& backup);
std::expected<ProxyBackup, std::string> parseProxyBackup(std::string_view text);

// `inner` with the user's settings kept in `backupFile`: before its first change start saves them there
// (written atomically, owner-only) unless a backup exists; stop restores them and removes the file, and
// without one clears only a proxy pointing at 127.0.0.1. A run killed while connected leaves the file, so the
// next run's first stop puts the user's settings back. Null `inner` gives null.
std::unique_ptr<SystemProxy> withBackup(std::unique_ptr<SystemProxy> inner, std::filesystem::path backupFile);

// gsettings run with the given extra environment entries (NAME=value), e.g. a keyfile backend in tests.
std::unique_ptr<SystemProxy> makeGnomeProxy(std::string gsettings = "gsettings",
                                            std::vector<std::pair<std::string, std::string>> env = {});
// kioslaverc in `configDir` (the user's XDG config folder); other groups and keys of the file are kept.
std::unique_ptr<SystemProxy> makeKdeProxy(std::filesystem::path configDir);
// KDE when XDG_CURRENT_DESKTOP names it; otherwise GNOME's schema when gsettings has it; else none.
std::unique_ptr<SystemProxy> makeDesktopProxy();

// The bypass entries a desktop file can hold: entries with a control character or a comma (the list
// separator of both formats) are dropped, as they would change what the file says.
std::vector<std::string> usableBypassEntries(const std::vector<std::string>& bypass);

// GVariant text of a string list (gsettings' form), and its reading: "@as []" and both quote styles.
std::string formatStringList(const std::vector<std::string>& items);
std::expected<std::vector<std::string>, std::string> parseStringList(std::string_view text);

}  // namespace tarvolen::sysproxy
