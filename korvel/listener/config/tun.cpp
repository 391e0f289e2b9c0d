#include "korvel/listener/config/tun.h"

#include <algorithm>
#include <tuple>

namespace korvel::listener {
namespace {

template <class E>
void sortList(std::vector<E>& v) {
  std::sort(v.begin(), v.end());
}
// By address (IPv4 before IPv6, then by value), then by prefix length.
void sortList(std::vector<Prefix>& v) {
  std::sort(v.begin(), v.end(), [](const Prefix& a, const Prefix& b) {
    if (auto c = a.Addr() <=> b.Addr(); c != 0) return c < 0;
    return a.Bits() < b.Bits();
  });
}

template <class F>
void sortIf(F& f, bool sorted) {
  if constexpr (record::isVector<F>::value) {
    if (sorted) sortList(f);
  }
}

}  // namespace

void Tun::Sort() {
  std::apply([this](const auto&... setting) { (sortIf(this->*setting.ptr, setting.sorted), ...); }, List());
}

bool Tun::Equal(const Tun& other) const {
  if (Enable != other.Enable) return false;
  return std::apply(
      [&](const auto&... setting) {
        return ((!setting.compared || this->*setting.ptr == other.*setting.ptr) && ...);
      },
      List());
}

boost::json::value ToJSON(const Tun& t) {
  auto v = record::ToKeyedJSON(t);
  // The stack by its name, as the configuration writes it.
  v.as_object()["stack"] = constant::MarshalJSON(t.Stack);
  return v;
}

}  // namespace korvel::listener
