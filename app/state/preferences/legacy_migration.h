// The conversion of version 0 settings into the current records: new integer ids, script and profile files
// under the home directory, rules and links for the database. Pure apart from those files; runs on a worker.
#pragma once

#include <expected>
#include <string>

#include <boost/json/object.hpp>

#include "app/database/bulk_import.h"

namespace tarvolen::state {

// `m` is the version 0 settings object (changed and returned as configMap). Fails on a value of the wrong type
// where the conversion needs text, or on a rule line that cannot be read.
std::expected<database::MigrationData, std::string> migrateLegacyData(boost::json::object m, std::string homeDir);

// True for a name that stays inside its folder: not empty, not "." or "..", no separator or NUL.
bool isPlainFileName(std::string_view name);

}  // namespace tarvolen::state
