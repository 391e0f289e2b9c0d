// The error of reading a record or an enumeration value from JSON.
#pragma once

#include <expected>
#include <string>

namespace tarvolen::models {

struct ReadError {
  enum class Kind {
    invalidArgument,  // a text or number outside an enumeration, an unknown geodata key
    wrongType,        // a JSON value of another type than the field's
    missing,          // a required key absent or null
  };
  Kind kind = Kind::wrongType;
  std::string message;
  std::string path;  // keys from the outermost object down to the failing value, joined by "."

  // The message with its path in front, for logs and notices.
  std::string text() const { return path.empty() ? message : path + ": " + message; }
};

template <class T>
using Expected = std::expected<T, ReadError>;

namespace detail {
// Thrown only inside the readers of this layer and turned into a ReadError at its entry points.
struct ReadFailure {
  ReadError error;
};
[[noreturn]] void failRead(ReadError::Kind kind, std::string message);
}  // namespace detail

}  // namespace tarvolen::models
