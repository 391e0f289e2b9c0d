// The first byte picks the reader; the rest is its input. Hosts for the candidate builder are split at "\n".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/models/core_data.h"
#include "app/profiles/subscription_headers.h"

using namespace tarvolen::profiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      parseSubscriptionUserInfo(input);
      break;
    case 1:
      if (auto r = contentDispositionFileName(input); r && *r) {
        // A name is at most as long as the header.
        if ((*r)->size() > input.size()) __builtin_trap();
      }
      break;
    case 2: {
      std::vector<std::string> lines;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= input.size(); ++i)
        if (i == input.size() || input[i] == '\n') {
          lines.push_back(input.substr(start, i - start));
          start = i + 1;
        }
      const std::string url = lines.back();
      lines.pop_back();
      const auto candidates = buildHostCandidates(lines, url);
      // The URL itself is always the last candidate unless it is blank.
      if (!candidates.empty() && candidates.back().empty()) __builtin_trap();
      extractSubscriptionQuery(url);
      break;
    }
    case 3: {
      const std::string cut = stripUrlSecrets(input);
      if (cut.size() > input.size()) __builtin_trap();
      urlTargetLabel(input);
      isRemoteUrl(input);
      break;
    }
    default:
      decodeEmbeddedSubscriptionAddress(input);
      buildUserAgentText(input, input, PlatformText{input, input});
      break;
  }
  return 0;
}
