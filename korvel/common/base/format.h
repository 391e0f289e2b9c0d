// Printf-style formatting of the kernel's messages: %s %v %d %x %X %q %t %f %g %w %% with flags, width and
// precision. "%w" prints an error's text and, in Errorf, keeps that error as a cause of the result.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "korvel/common/base/error.h"

namespace korvel {

// Anything with a String() member formats through it.
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

class FmtArg {
 public:
  enum class Kind : uint8_t { Str, Int, Uint, Float, Bool, Err, Char, Custom };

  FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), str_(s ? s : "<nil>") {}
  FmtArg(bool b) : kind_(Kind::Bool), u_(b) {}
  FmtArg(char c) : kind_(Kind::Char), u_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}
  template <HasString T>
    requires(!std::convertible_to<T, std::string_view>)
  FmtArg(const T& v) : kind_(Kind::Custom), obj_(&v), render_([](const void* p) {
                         return std::string(static_cast<const T*>(p)->String());
                       }) {}
  template <class E>
    requires std::is_enum_v<E>
  FmtArg(E v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error* err() const { return err_; }
  std::string Render() const { return render_(obj_); }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
  const void* obj_ = nullptr;
  std::string (*render_)(const void*) = nullptr;
};

std::string VFormat(std::string_view fmt, std::initializer_list<FmtArg> args);
Error VErrorf(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return VFormat(fmt, {FmtArg(args)...});
}

// An error with the formatted text; every argument consumed by "%w" becomes a cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return VErrorf(fmt, {FmtArg(args)...});
}

// The text in double quotes with Go-style escapes ("\n", "\x01", "\"").
std::string Quote(std::string_view s);

}  // namespace korvel
