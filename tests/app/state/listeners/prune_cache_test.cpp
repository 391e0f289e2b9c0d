/*
 * Builds a small home folder with files, folders and links, and checks which files
 * collectPrunableFiles reports for the ids still in use.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/state/listeners/prune_cache.h"

namespace tarvolen::state {
namespace {

namespace fs = std::filesystem;

TEST(PruneCache, CollectsFilesOfNothingAndKeepsFoldersAndLinks) {
  QTemporaryDir tmp;
  const fs::path home = tmp.path().toStdString();
  const fs::path outside = home / "outside";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  touch(home / "profiles" / "1.yaml");
  touch(home / "profiles" / "2.yaml");
  touch(home / "profiles" / "notes.txt");
  touch(home / "profiles" / "providers" / "1.yaml");
  touch(home / "profiles" / "providers" / "9.yaml");
  fs::create_directories(home / "profiles" / "42");
  touch(home / "scripts" / "7.js");
  touch(home / "scripts" / "8.js");
  touch(outside / "3.yaml");
  fs::create_symlink(outside / "3.yaml", home / "profiles" / "3.yaml");
  fs::create_directory_symlink(outside, home / "scripts" / "linked");

  // The first set keeps profiles/1.yaml and also providers/1.yaml; the second keeps scripts/7.js.
  // The folder 42, the link 3.yaml and the linked folder are left out although no id covers them.
  auto found = collectPrunableFiles(home.string(), {1}, {7});
  // Directory listings have no fixed order, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {(home / "profiles" / "2.yaml").string(),
                                             (home / "profiles" / "notes.txt").string(),
                                             (home / "profiles" / "providers" / "9.yaml").string(),
                                             (home / "scripts" / "8.js").string()};
  EXPECT_EQ(found, expected);

  // A scripts folder that is a link is not listed at all.
  fs::remove_all(home / "scripts");
  // The target holds 3.yaml, which would be a third result if the link were followed.
  fs::create_directory_symlink(outside, home / "scripts");
  EXPECT_EQ(collectPrunableFiles(home.string(), {1, 2}, {}).size(), 2u);  // notes.txt and providers/9.yaml
}

}  // namespace
}  // namespace tarvolen::state
