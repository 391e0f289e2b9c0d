// The key of a keyed throttle or debounce: a value of any enumeration (the function tags) or a text.
#pragma once

#include <compare>
#include <cstdint>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include <QString>

namespace tarvolen::state {

class TimingKey {
 public:
  TimingKey(QString text) : text_(std::move(text)) {}  // NOLINT: keys are written as plain texts
  TimingKey(const char* text) : text_(QString::fromUtf8(text)) {}  // NOLINT
  template <class E>
    requires std::is_enum_v<E>
  TimingKey(E value)  // NOLINT: and as plain enumeration values
      : type_(typeid(E)), value_(static_cast<std::int64_t>(value)) {}

  // Two keys are equal when they are the same value of the same enumeration, or equal texts.
  friend bool operator==(const TimingKey& a, const TimingKey& b) {
    return a.type_ == b.type_ && a.value_ == b.value_ && a.text_ == b.text_;
  }
  friend bool operator<(const TimingKey& a, const TimingKey& b) {
    if (a.type_ != b.type_) return a.type_ < b.type_;
    if (a.value_ != b.value_) return a.value_ < b.value_;
    return a.text_ < b.text_;
  }

 private:
  // Texts carry the type of QString so that they never meet an enumeration value.
  std::type_index type_ = typeid(QString);
  std::int64_t value_ = 0;
  QString text_;
};

}  // namespace tarvolen::state
