// Any bytes as a DNS response and as TXT records: the parser never reads past the message, every record it
// gives is valid UTF-8, and the pick gives an object text within the limit or its one error.
#include <cstdint>
#include <string>
#include <vector>

#include "app/profiles/remote/dns_txt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::profiles;
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
  auto records = parseTxtResponse(std::span(data, size), id);
  std::vector<std::string> input;
  if (records) {
    for (const auto& r : *records)
      if (!isStrictUtf8(r)) __builtin_trap();
    input = *records;
  } else {
    // The bytes split at NUL as records of their own.
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        input.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(data[i]));
      }
    }
    input.push_back(cur);
  }
  auto text = selectTxtConfigText(input, 4096);
  if (text && (text->size() > 4096 || text->front() != '{' || text->back() != '}')) __builtin_trap();
  if (!text && text.error() != "DNS TXT record is not a supported config") __builtin_trap();
  return 0;
}
