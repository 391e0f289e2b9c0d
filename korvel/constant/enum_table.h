// Tables with one row per value of an enum. Each row names the value it stands for and the table is sized by the
// enum's Count, so that a row missing or out of place fails the table's static_assert on InEnumOrder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::constant {

template <class E>
struct Named {
  E value;
  std::string_view text;
};

// Row i stands for value i. A missing row leaves a default one (the first value) at the end.
template <class Row, size_t N>
constexpr bool InEnumOrder(const std::array<Row, N>& rows) {
  for (size_t i = 0; i < N; ++i)
    if (rows[i].value != static_cast<decltype(Row::value)>(i)) return false;
  return true;
}

// The row's text for v; fallback for a number outside the table.
template <class E, class Row, size_t N>
std::string_view TextOf(E v, const std::array<Row, N>& rows, std::string_view fallback) {
  auto i = static_cast<int64_t>(v);
  if (i < 0 || i >= static_cast<int64_t>(N)) return fallback;
  return rows[static_cast<size_t>(i)].text;
}

}  // namespace korvel::constant
