// Any text as an update manifest: the decoder ends, and a release it offers is newer than the current version
// and carries the five keys of the release map.
#include <cstdint>
#include <string>

#include "app/profiles/remote/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::profiles;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)decodeUpdatePayload(boost::json::value(text));
  auto release = chooseRelease(text, "1.4.2+17", "https://update.test");
  if (!release) return 0;
  for (const char* key : {"tag_name", "version", "body", "download_url", "update_url"})
    if (!release->contains(key)) __builtin_trap();
  const auto order = compareVersions(std::string((*release)["version"].as_string()), "1.4.2+17");
  if (!order || *order <= 0) __builtin_trap();
  const QUrl opened = downloadAddress(*release, "https://update.test");
  if (opened.scheme() != QLatin1String("https")) __builtin_trap();
  return 0;
}
