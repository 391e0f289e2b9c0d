// Override scripts: a user's JavaScript `main` that rewrites the proxies, groups, rule providers and rules of a
// profile's configuration before it is assembled.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/profiles/config_assembly.h"

namespace tarvolen::profiles {

// A run that has not finished within this time is stopped and fails the set-up.
inline constexpr std::chrono::milliseconds kScriptTimeLimit{10000};

std::string scriptFilePath(std::string_view scriptsDirPath, std::int64_t scriptId);
// None when the file does not exist.
std::optional<std::string> readScriptText(std::string_view scriptsDirPath, std::int64_t scriptId);

json::object pickScriptInput(const json::object& config);
Result<json::object> mergeScriptOutput(const json::object& config, const json::object& output);
// Evaluates the script in a fresh engine on a thread of its own, with only the ECMAScript built-ins.
Result<json::object> runOverrideScript(std::string_view scriptText, const json::object& config,
                                       std::chrono::milliseconds timeLimit = kScriptTimeLimit);

}  // namespace tarvolen::profiles
