// Launch at login: an XDG autostart entry "<name>.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarvolen::platform {

class AutoLaunch {
 public:
  // `configHome` empty: $XDG_CONFIG_HOME, else $HOME/.config.
  AutoLaunch(std::string name, std::filesystem::path executable, std::filesystem::path configHome = {});

  std::filesystem::path entryPath() const;
  // An entry of ours exists and is not marked hidden.
  bool isEnabled() const;
  std::expected<void, std::string> enable();
  std::expected<void, std::string> disable();
  // Changes the entry only when its state differs from `enabled`.
  std::expected<void, std::string> setAutoLaunch(bool enabled);

 private:
  std::string name_;
  std::filesystem::path executable_;
  std::filesystem::path configHome_;
};

}  // namespace tarvolen::platform
