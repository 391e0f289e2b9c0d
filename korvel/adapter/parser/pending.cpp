// The outbound kinds the configuration names whose protocols are still to come: ParseProxy answers them with
// "not supported yet". A kind leaves this table in the change that registers it.
#include "korvel/adapter/parser/parser.h"

#include <array>

namespace korvel::adapter {
namespace {

constexpr std::array<std::string_view, 0> kPending{};

}  // namespace

std::span<const std::string_view> PendingProxyTypes() { return kPending; }

}  // namespace korvel::adapter
