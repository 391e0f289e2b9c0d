// tarvolenHelperService: with "--install-service" the installer, otherwise the service itself.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "helper/service/windows/service.h"

int main(int argc, char** argv) {
  const helper::service::Settings settings = helper::service::settings();
  const std::vector<std::string> args(argv, argv + argc);
  for (const auto& arg : args) {
    if (arg == "--install-service") {
      auto users = helper::service::installUsers(args);
      // installService is called only when installUsers gave a user list; otherwise that error
      // text becomes the failure, and an empty failure text counts as success.
      const std::string failure = users ? helper::service::installService(settings, *users) : users.error();
      if (failure.empty()) return 0;
      std::fprintf(stderr, "Error: %s\n", failure.c_str());
      return 1;
    }
  }
  std::error_code ec;
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  // If the link to the running executable cannot be resolved, readAccess gets an empty string in
  // place of the executable's folder.
  helper::service::serviceMain(settings, helper::service::readAccess(ec ? std::string() : self.parent_path().string()));
}
