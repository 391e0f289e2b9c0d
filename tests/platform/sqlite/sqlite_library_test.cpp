/*
 * Checks that the SQLite library is found at run time by trying a list of names in order, and that
 * failure reports the names tried.
 */
#include "platform/sqlite/sqlite_library.h"

#include <gtest/gtest.h>

namespace tarvolen::platform::sqlite {
namespace {

TEST(SqliteLibrary, LoadsTheSystemLibraryAndReportsItsVersion) {
  const auto names = defaultLibraryNames();
  auto lib = loadSqliteLibrary(names);
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ(lib->name, names.front());
  // "3.40.1": major 3, and new enough for ALTER TABLE DROP COLUMN (3.35).
  ASSERT_GE(lib->version.size(), 4u);
  EXPECT_EQ(lib->version.substr(0, 2), "3.");
  // Parsing starts after "3." and stops at the next dot, so "3.40.1" gives 40.
  EXPECT_GE(std::stoi(lib->version.substr(2)), 35);
}

TEST(SqliteLibrary, FallsBackOnlyWhenTheFirstNameFails) {
  const std::string system = defaultLibraryNames().front();
  // A library that loads but is no SQLite counts as a failure too.
  std::vector<std::string> names{"libtarvolen-missing-sqlite.so", "libm.so.6", system};
  auto lib = loadSqliteLibrary(names);
  ASSERT_TRUE(lib) << lib.error();
  // The reported name is the third one, so both kinds of failure led on to the next try.
  EXPECT_EQ(lib->name, system);

  std::vector<std::string> first{system, "libtarvolen-missing-sqlite.so"};
  ASSERT_TRUE(loadSqliteLibrary(first));
  // The missing second name does no harm, because the search ends at the first success.
  EXPECT_EQ(loadSqliteLibrary(first)->name, system);
}

TEST(SqliteLibrary, NoLoadableNameIsAnErrorNamingEachTry) {
  std::vector<std::string> names{"libtarvolen-missing-a.so", "libtarvolen-missing-b.so"};
  auto lib = loadSqliteLibrary(names);
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().find("libtarvolen-missing-a.so"), std::string::npos);
  EXPECT_NE(lib.error().find("libtarvolen-missing-b.so"), std::string::npos);
  // An empty list is an error as well.
  EXPECT_FALSE(loadSqliteLibrary({}));
}

}  // namespace
}  // namespace tarvolen::platform::sqlite
