// main() of a grouped test program: with --tv_files=<a.cpp,b.cpp> it runs only the tests defined in those files,
// which are one suite's, so that each suite keeps its own ctest entry, process and time-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> takeFiles(int& argc, char** argv, std::string_view flag) {
  std::vector<std::string> files;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(flag)) {
      argv[kept++] = argv[i];
      continue;
    }
    arg.remove_prefix(flag.size());
    while (!arg.empty()) {
      auto comma = arg.find(',');
      files.emplace_back(arg.substr(0, comma));
      arg = comma == std::string_view::npos ? std::string_view{} : arg.substr(comma + 1);
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return files;
}

// A test's file is as the compiler saw it: absolute in a unity file, relative to the build root otherwise.
bool definedIn(std::string_view file, const std::vector<std::string>& files) {
  for (const auto& f : files) {
    if (file == f) return true;
    if (file.size() > f.size() && file.ends_with(f) && file[file.size() - f.size() - 1] == '/') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  auto files = takeFiles(argc, argv, "--tv_files=");
  // --tv_every_file=<the group's files>: fails when a test is defined elsewhere (a header), as no suite's entry
  // would run it.
  auto everyFile = takeFiles(argc, argv, "--tv_every_file=");
  testing::InitGoogleMock(&argc, argv);
  if (!everyFile.empty()) {
    int unclaimed = 0;
    auto* unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j) {
        const auto* info = suite->GetTestInfo(j);
        if (definedIn(info->file(), everyFile)) continue;
        std::fprintf(stderr, "%s.%s is defined in %s, which no suite names\n", suite->name(), info->name(),
                     info->file());
        ++unclaimed;
      }
    }
    return unclaimed == 0 ? 0 : 1;
  }
  // A filter given by hand picks the tests itself.
  if (!files.empty() && GTEST_FLAG_GET(filter) == "*") {
    std::string filter;
    auto* unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j) {
        const auto* info = suite->GetTestInfo(j);
        if (!definedIn(info->file(), files)) continue;
        if (!filter.empty()) filter += ':';
        filter += std::string(suite->name()) + "." + info->name();
      }
    }
    if (filter.empty()) {
      std::fprintf(stderr, "group_main: no test is defined in the files named by --tv_files\n");
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
