/*
 * Turns sniffer kinds into names and back through one table, so both directions agree.
 */
#include "korvel/component/sniffer/config.h"

namespace korvel::sniffer {
namespace {

// Indexed by the value of Type, so the order must follow the enum; the assertion below compares
// only the sizes.
constexpr std::array<std::string_view, 3> kNames = {"TLS", "HTTP", "QUIC"};
static_assert(kNames.size() == List.size());

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view String(Type t) {
  auto i = static_cast<size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

std::optional<Type> TypeOfName(std::string_view name) {
  for (auto t : List) {
    auto want = String(t);
    if (want.size() != name.size()) continue;
    bool same = true;
    // Only the input is folded, so table names must be upper case.
    for (size_t i = 0; i < name.size() && same; ++i) same = upper(name[i]) == want[i];
    if (same) return t;
  }
  return std::nullopt;
}

}  // namespace korvel::sniffer
