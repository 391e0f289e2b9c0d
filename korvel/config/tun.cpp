#include <array>
#include <limits>
#include <string_view>
#include <tuple>

#include "korvel/config/dns.h"
#include "korvel/config/inbound.h"
#include "korvel/config/raw.h"
#include "korvel/listener/config/tun.h"

namespace korvel::config {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The declared names of T's members, made once.
template <class T>
constexpr auto kMemberNames = std::apply(
    [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; }, T::Members());

// The index of T's member declared as name, or kNone.
template <class T>
constexpr size_t memberIndex(std::string_view name) {
  for (size_t i = 0; i < kMemberNames<T>.size(); ++i)
    if (kMemberNames<T>[i] == name) return i;
  return kNone;
}

// Every member of the tun block has its namesake in the TUN record, of the same type.
constexpr bool blockMatchesRecord() {
  for (auto name : kMemberNames<RawTun>)
    if (memberIndex<listener::Tun>(name) == kNone) return false;
  return true;
}
static_assert(blockMatchesRecord(), "every tun block key must be a TUN setting");
// The TUN record has one setting more: the IPv4 address, which the step itself derives.
static_assert(record::MemberCount<listener::Tun>() == record::MemberCount<RawTun>() + 1,
              "the tun block and the TUN record must match");

template <size_t I>
void copyMember(const RawTun& raw, listener::Tun& tun) {
  constexpr auto from = std::get<I>(RawTun::Members());
  constexpr auto to = std::get<memberIndex<listener::Tun>(from.name)>(listener::Tun::Members());
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(raw.*(from.ptr))>,
                               std::remove_cvref_t<decltype(tun.*(to.ptr))>>,
                "a tun block key and its TUN setting must have one type");
  tun.*(to.ptr) = raw.*(from.ptr);
}

template <size_t... I>
void copyMembers(const RawTun& raw, listener::Tun& tun, std::index_sequence<I...>) {
  (copyMember<I>(raw, tun), ...);
}

}  // namespace

void parseTun(const RawTun& raw, listener::Tun& tun, const DNS& dns) {
  // The fake-IP range keeps its default whatever the DNS mode, so the TUN address does not move with the mode.
  IP addr = dns.FakeIPRange.IsValid() ? dns.FakeIPRange.Addr() : Prefix::Parse("198.18.0.1/16")->Addr();
  tun = listener::Tun{};
  copyMembers(raw, tun, std::make_index_sequence<record::MemberCount<RawTun>()>{});
  // Not masked: the device takes the range's own address.
  tun.Inet4Address = {Prefix(addr, 30)};
}

}  // namespace korvel::config
