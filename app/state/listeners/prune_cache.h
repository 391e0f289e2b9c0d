// The file collection of "Prune cache": files of the profiles, providers and scripts folders that belong to no
// existing profile or script. Pure apart from listing the folders; runs on a worker.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tarvolen::state {

// Without recursion: "profiles" and "profiles/providers" against the profile ids, "scripts" against the script
// ids. A name whose stem is not an integer belongs to nothing. Subfolders and symbolic links are never collected,
// and no link is followed into another folder.
std::vector<std::string> collectPrunableFiles(const std::string& homeDir, const std::set<std::int64_t>& profileIds,
                                              const std::set<std::int64_t>& scriptIds);

}  // namespace tarvolen::state
