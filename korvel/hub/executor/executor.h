// The one place where a parsed configuration becomes the kernel's running state: every setting is stored in the
// component that owns it, in a fixed order under one lock, and read back from there.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "korvel/config/config.h"

namespace korvel::hub::executor {

// The file's bytes through ParseWithBytes. A missing file gives the not-found error, an empty one
// "configuration file %s is empty"; nothing is applied.
net::Task<Result<config::ConfigPtr>> ParseWithPath(std::string path);
// ParseWithPath's reading and decoding without the parse: blocking file work and the YAML decode, for a caller
// that runs them off the io threads; the record is for ParseRawConfig (rule lines packed, as
// UnmarshalRawConfigToParse keeps them).
Result<config::RawConfig> ReadRawWithPath(const std::string& path);
net::Task<Result<config::ConfigPtr>> ParseWithBytes(std::span<const uint8_t> buf);

// Never fails as a whole: what a step cannot do is logged and the apply goes on. Listeners are not touched
// (only the tunnel forwarders are). force changes nothing in what the apply does.
void ApplyConfig(const config::ConfigPtr& cfg, bool force);

// The general settings as the components hold them now.
config::General GetGeneral();

// Applies general quietly; the result puts the settings before it back, also quietly.
std::function<void()> temporaryUpdateGeneral(const config::General& general);

// Closes the TUN inbound, stores the fake-IP pool state and logs.
void Shutdown();

// Called with a provider's name after its initial load succeeded, from the loading task, possibly from several
// at once; never for a failed load. Empty at start.
using ProviderLoadedHookFn = std::function<void(const std::string& name)>;
void SetProviderLoadedHook(ProviderLoadedHookFn hook);

}  // namespace korvel::hub::executor
