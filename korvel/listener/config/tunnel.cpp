/*
 * Parses the one-line tunnel form: the text is cut at commas, each piece is trimmed and checked,
 * and the fields are assigned only after all checks pass, so a rejected line leaves the record as
 * it was.
 */
#include "korvel/listener/config/tunnel.h"

#include "korvel/common/base/format.h"

namespace korvel::listener {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Keeps empty pieces: "a,,b" gives three and an empty text gives one, so a trailing comma adds to
// the part count.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    auto at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

}  // namespace

Error Tunnel::UnmarshalText(std::string_view text) {
  auto parts = split(text, ',');
  for (auto& p : parts) p = trim(p);
  if (parts.size() != 3 && parts.size() != 4) return Errorf("invalid tunnel config %s", text);
  std::vector<std::string> network;
  for (auto n : split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Errorf("invalid tunnel network %s", n);  // the piece, untrimmed
    network.emplace_back(n);
  }
  for (auto hp : {parts[1], parts[2]}) {
    if (!SplitHostPort(hp)) return Errorf("invalid tunnel target or address %s", hp);
  }
  Network = std::move(network);
  Address = std::string(parts[1]);
  Target = std::string(parts[2]);
  // A line of three parts clears a proxy set earlier.
  Proxy = parts.size() == 4 ? std::string(parts[3]) : std::string();
  return {};
}

}  // namespace korvel::listener
