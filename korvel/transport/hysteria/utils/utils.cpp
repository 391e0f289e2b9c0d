/*
 * Splits an address with the common helper and accepts the port only as a complete 16-bit decimal
 * number.
 */
#include "korvel/transport/hysteria/utils/utils.h"

#include <charconv>

namespace korvel::hysteria::utils {

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport) {
  auto hp = korvel::SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  const std::string& p = hp->second;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The end check refuses "80x"; from_chars itself reports 65536 as out of range.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size())
    return Fail("strconv.ParseUint: parsing \"" + p + "\": invalid syntax");
  return std::make_pair(hp->first, port);
}

}  // namespace korvel::hysteria::utils
