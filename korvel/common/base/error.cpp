/*
 * Builds and inspects error values that share one immutable record through a shared pointer, so a
 * copy keeps the identity while a new error with the same text does not. Is, Timeout and Code look
 * at the record itself first, then go depth first through its causes. The converters at the end
 * turn system codes and caught exceptions into these values; ErrorFromCode picks a sentinel where
 * one fits, so that Is can recognise it.
 */
#include "korvel/common/base/error.h"

#include <boost/asio/error.hpp>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace korvel {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), {}, false, 0})) {}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  Error e;
  Rep rep{std::move(text), {}, false, 0};
  for (auto& c : causes) {
    // An empty cause kept here would make Is(Error()) true for a real failure, since two empty
    // errors compare equal.
    if (c) rep.causes.push_back(std::move(c));
  }
  e.rep_ = std::make_shared<Rep>(std::move(rep));
  return e;
}

Error Error::NewTimeout(std::string text) {
  Error e;
  e.rep_ = std::make_shared<Rep>(Rep{std::move(text), {}, true, 0});
  return e;
}

Error Error::FromSystem(int code, std::string text) {
  // System texts are capitalised ("Connection refused"); the kernel's are not.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error e;
  // ETIMEDOUT sets the time-out flag, but the record is new, so Timeout() is true while
  // Is(ErrTimeout()) is false. Code 0 still gives a non-empty error.
  e.rep_ = std::make_shared<Rep>(Rep{std::move(text), {}, code == ETIMEDOUT, code});
  return e;
}

const std::string& Error::Text() const noexcept {
  static const std::string& empty = *new std::string;
  return rep_ ? rep_->text : empty;
}

const std::vector<Error>& Error::Causes() const noexcept {
  static const std::vector<Error>& none = *new std::vector<Error>;
  return rep_ ? rep_->causes : none;
}

bool Error::Is(const Error& target) const noexcept {
  if (!rep_ || !target.rep_) return rep_ == target.rep_;
  if (rep_ == target.rep_) return true;
  for (const auto& c : rep_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

bool Error::Timeout() const noexcept {
  if (!rep_) return false;
  if (rep_->timeout) return true;
  for (const auto& c : rep_->causes) {
    if (c.Timeout()) return true;
  }
  return false;
}

int Error::Code() const noexcept {
  if (!rep_) return 0;
  if (rep_->code != 0) return rep_->code;
  for (const auto& c : rep_->causes) {
    // Zero means no code, so the search goes on: causes with codes 0 and 5 give 5.
    if (int v = c.Code()) return v;
  }
  return 0;
}

// Shared errors are never destroyed (here and across the kernel): runtime threads may still fail reads with
// them while the exit handlers run.
#define KORVEL_SENTINEL(name, text)           \
  const Error& name() {                       \
    static const Error& e = *new Error(text); \
    return e;                                 \
  }
KORVEL_SENTINEL(ErrEOF, "EOF")
KORVEL_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
KORVEL_SENTINEL(ErrClosedPipe, "io: read/write on closed pipe")
KORVEL_SENTINEL(ErrNetClosing, "use of closed network connection")
KORVEL_SENTINEL(ErrCanceled, "context canceled")
KORVEL_SENTINEL(ErrShortWrite, "short write")
KORVEL_SENTINEL(ErrChanClosed, "send on closed channel")
#undef KORVEL_SENTINEL

const Error& ErrTimeout() {
  static const Error& e = *new Error(Error::NewTimeout("i/o timeout"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::NewTimeout("context deadline exceeded"));
  return e;
}

Error ErrorFromCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (!ec) return {};
  if (ec == ae::eof) return ErrEOF();
  if (ec == ae::operation_aborted) return ErrCanceled();
  if (ec == ae::timed_out) return ErrTimeout();
  // Values of other categories are numbered independently of errno, so the code becomes 0 and only
  // the message is kept.
  return Error::FromSystem(ec.category() == boost::system::system_category() ? ec.value() : 0, ec.message());
}

Error ErrorFromErrno(int err) { return Error::FromSystem(err, std::system_category().message(err)); }

Error ErrorFromException(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    // The new error has its own identity, yet Is still finds the thrown one through the cause.
    return Error::Wrap(e.Text(), {e});
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
  }
  return Error("unknown fault");
}

}  // namespace korvel
