// Error values of the kernel: a text, the errors it wraps, and an identity that sentinels are recognised by.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>
#include <vector>

namespace korvel {

class Error {
 public:
  // The empty error: no failure. Converts to false.
  Error() = default;
  explicit Error(std::string text);

  // An error whose text is `text` and that keeps `causes` (non-empty ones) for Is().
  static Error Wrap(std::string text, std::vector<Error> causes);
  // A sentinel that reports itself as a time-out (Timeout() is true).
  static Error NewTimeout(std::string text);
  // An operating-system error; Code() gives the errno value.
  static Error FromSystem(int code, std::string text);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  // The text; empty for the empty error.
  const std::string& Text() const noexcept;
  // The directly wrapped errors.
  const std::vector<Error>& Causes() const noexcept;
  // True when this error, or any error it wraps, is `target` (by identity, not by text).
  bool Is(const Error& target) const noexcept;
  // True when this error or a wrapped one is a time-out.
  bool Timeout() const noexcept;
  // The errno value of this error or the first wrapped system error; 0 when none.
  int Code() const noexcept;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    bool timeout = false;
    int code = 0;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// The shared sentinels. Compare with Error::Is.
const Error& ErrEOF();               // "EOF": clean end of a stream
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrTimeout();           // "i/o timeout": a deadline passed; Timeout() is true
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrNetClosing();        // "use of closed network connection"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"; Timeout() is true
const Error& ErrShortWrite();        // "short write"
const Error& ErrChanClosed();        // "send on closed channel"

// Maps an Asio/system error code to a kernel error: end of file to ErrEOF, a cancelled operation to
// ErrCanceled, a timed-out one to ErrTimeout, everything else to an OS error with the system's text.
Error ErrorFromCode(const boost::system::error_code& ec);
// The kernel error of an errno value.
Error ErrorFromErrno(int err);
// The error of a caught fault: a thrown Error is kept as the cause, an exception gives its what(), anything else
// "unknown fault".
Error ErrorFromException(std::exception_ptr fault);

}  // namespace korvel
