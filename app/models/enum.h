// Enumerations of the application: one TV_ENUM line declares the enum class and its value names; TV_ENUM_TEXTS
// gives JSON texts where they differ from the names. Everything else (text form "Mode.rule", JSON text, reading a
// text back with the exact refusal message) comes from those tables.
//
//   TV_ENUM(DnsMode, normal, fakeIp, redirHost, hosts)
//   TV_ENUM_TEXTS(DnsMode, "normal", "fake-ip", "redir-host", "hosts")
//
// A value name that is a C++ keyword takes a trailing underscore (delete_), which is not part of its name.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/models/read_error.h"

namespace tarvolen::models {
namespace detail {

constexpr std::size_t countNames(std::string_view list) {
  std::size_t n = 1;
  for (char c : list) n += c == ',' ? 1 : 0;
  return n;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> splitNames(std::string_view list) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    std::size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.ends_with('_')) part.remove_suffix(1);
    out[i] = part;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

// "`x` is not one of the supported values: a, b, c"
std::string unsupportedValueMessage(std::string_view text, std::span<const std::string_view> texts);

}  // namespace detail

#define TV_ENUM(E, ...)                                                                                 \
  enum class E { __VA_ARGS__ };                                                                         \
  constexpr std::string_view enumTypeName(E*) { return #E; }                                            \
  constexpr auto enumValueNames(E*) {                                                                   \
    return ::tarvolen::models::detail::splitNames<::tarvolen::models::detail::countNames(#__VA_ARGS__)>( \
        #__VA_ARGS__);                                                                                  \
  }

// TV_ENUM over names that come from another macro: the arguments are expanded before TV_ENUM spells them.
#define TV_ENUM_EXPANDED(E, ...) TV_ENUM(E, __VA_ARGS__)

#define TV_ENUM_TEXTS(E, ...)                                                                      \
  constexpr auto enumJsonTexts(E*) { return std::to_array<std::string_view>({__VA_ARGS__}); }      \
  static_assert(enumJsonTexts(static_cast<E*>(nullptr)).size() ==                                  \
                    enumValueNames(static_cast<E*>(nullptr)).size(),                               \
                "one JSON text per value of " #E)

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { enumValueNames(static_cast<E*>(nullptr)); };

template <Enumeration E>
inline constexpr auto kEnumNames = enumValueNames(static_cast<E*>(nullptr));

template <Enumeration E>
inline constexpr auto kEnumTexts = [] {
  if constexpr (requires { enumJsonTexts(static_cast<E*>(nullptr)); })
    return enumJsonTexts(static_cast<E*>(nullptr));
  else
    return kEnumNames<E>;
}();

template <Enumeration E>
inline constexpr std::size_t kEnumCount = kEnumNames<E>.size();

// Every value in declaration order.
template <Enumeration E>
constexpr std::array<E, kEnumCount<E>> enumValues() {
  std::array<E, kEnumCount<E>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

template <Enumeration E>
constexpr std::string_view enumName() {
  return enumTypeName(static_cast<E*>(nullptr));
}

// The value name; "" for a number outside the declared values.
template <Enumeration E>
constexpr std::string_view valueName(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < kEnumCount<E> ? kEnumNames<E>[i] : std::string_view();
}

template <Enumeration E>
constexpr std::string_view jsonText(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < kEnumCount<E> ? kEnumTexts<E>[i] : std::string_view();
}

// Text form: "Mode.rule".
template <Enumeration E>
std::string enumText(E e) {
  std::string out(enumName<E>());
  out += '.';
  out += valueName(e);
  return out;
}

// The value whose JSON text is exactly `text`; other texts are refused with an invalid-argument error.
template <Enumeration E>
Expected<E> enumFromJsonText(std::string_view text) {
  for (std::size_t i = 0; i < kEnumCount<E>; ++i)
    if (kEnumTexts<E>[i] == text) return static_cast<E>(i);
  return std::unexpected(ReadError{ReadError::Kind::invalidArgument,
                                   detail::unsupportedValueMessage(text, kEnumTexts<E>), {}});
}

}  // namespace tarvolen::models
