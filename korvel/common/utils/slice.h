// Generic list operations.
#pragma once

#include <type_traits>
#include <vector>

namespace korvel::utils {

// The elements for which pred is true, in order.
template <class T, class Pred>
std::vector<T> Filter(const std::vector<T>& list, Pred pred) {
  std::vector<T> out;
  for (const auto& e : list) {
    if (pred(e)) out.push_back(e);
  }
  return out;
}

// fn of every element, in order.
template <class T, class Fn>
auto Map(const std::vector<T>& list, Fn fn) -> std::vector<std::decay_t<std::invoke_result_t<Fn&, const T&>>> {
  std::vector<std::decay_t<std::invoke_result_t<Fn&, const T&>>> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(fn(e));
  return out;
}

}  // namespace korvel::utils
