// The state of a future or stream provider: loading (maybe with the previous data), data, or an error (maybe with
// the previous data). Its current value is the data it holds or carries.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tarvolen::state {

template <class T>
class AsyncValue {
 public:
  enum class Kind { loading, data, error };

  AsyncValue() = default;  // loading without data

  static AsyncValue loading(std::optional<T> previous = std::nullopt) {
    AsyncValue v;
    v.value_ = std::move(previous);
    return v;
  }
  static AsyncValue data(T value) {
    AsyncValue v;
    v.kind_ = Kind::data;
    v.value_ = std::move(value);
    return v;
  }
  // `trace` tells where the error arose (the provider's text form when the container caught it).
  static AsyncValue error(std::exception_ptr error, std::string trace, std::optional<T> previous = std::nullopt) {
    AsyncValue v;
    v.kind_ = Kind::error;
    v.error_ = std::move(error);
    v.trace_ = std::move(trace);
    v.value_ = std::move(previous);
    return v;
  }

  Kind kind() const { return kind_; }
  bool isLoading() const { return kind_ == Kind::loading; }
  bool hasData() const { return kind_ == Kind::data; }
  bool hasError() const { return kind_ == Kind::error; }
  bool hasValue() const { return value_.has_value(); }
  // The data held or carried, or null.
  const T* valueOrNull() const { return value_ ? &*value_ : nullptr; }
  const std::optional<T>& value() const { return value_; }
  std::exception_ptr error() const { return error_; }
  const std::string& trace() const { return trace_; }
  // The error's text ("" without an error).
  std::string errorText() const {
    if (!error_) return {};
    try {
      std::rethrow_exception(error_);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown error";
    }
  }

 private:
  Kind kind_ = Kind::loading;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::string trace_;
};

}  // namespace tarvolen::state
