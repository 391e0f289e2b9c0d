// tarvolenHelperService: with "--install-service" the installer, otherwise the service itself.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "helper/service/windows/service.h"

#ifndef TARVOLEN_HELPER_TOKEN
#error "TARVOLEN_HELPER_TOKEN is set by the build"
#endif

int main(int argc, char** argv) {
  const helper::service::Settings settings = helper::service::settings();
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--install-service") == 0) {
      const std::string failure = helper::service::installService(settings);
      if (failure.empty()) return 0;
      std::fprintf(stderr, "Error: %s\n", failure.c_str());
      return 1;
    }
  }
  std::error_code ec;
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  const std::string token = helper::service::accessToken(ec ? std::string() : self.parent_path().string(),
                                                         TARVOLEN_HELPER_TOKEN);
  helper::service::serviceMain(settings, token);
}
