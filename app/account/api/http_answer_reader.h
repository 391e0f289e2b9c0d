// One HTTP/1.1 answer read from its bytes as they come: the status line and headers, then the body framed by its
// length, by chunks or by the end of the connection, gzip or deflate undone. It never holds more than the cap of
// body (decoded or not) and a bounded head, so a panel cannot make the application buffer what it sends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvolen::account {

class HttpAnswerReader {
 public:
  enum class State { head, body, done, failed };
  enum class Failure { none, malformed, tooLarge, truncated };

  // `maxBody` bounds the body; `bodiless` when the request was HEAD (its answer has no body whatever it says).
  // `storage` is an earlier body's buffer to fill again (its capacity kept, its text dropped).
  explicit HttpAnswerReader(std::int64_t maxBody, bool bodiless = false, std::string storage = {});
  ~HttpAnswerReader();
  HttpAnswerReader(HttpAnswerReader&&) noexcept;
  HttpAnswerReader& operator=(HttpAnswerReader&&) noexcept;

  // Takes the next bytes of the connection. Bytes past a finished answer are ignored.
  State feed(std::string_view bytes);
  // The connection ended: the end of a close-delimited body, else a truncated answer.
  State finish();

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  const std::string& failureText() const { return failureText_; }

  int status() const { return status_; }
  // In the order received, names in lower case.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The first value of a header (name in lower case).
  std::optional<std::string> header(std::string_view name) const;
  // All values of a header, joined by ", " as the field's list form allows.
  std::vector<std::string> headerValues(std::string_view name) const;
  const std::string& body() const { return body_; }
  // The body's buffer, for the next answer: refused answers drop their text but keep it.
  std::string takeStorage() { return std::move(body_); }

  static constexpr std::size_t kMaxHead = 64 << 10;

 private:
  enum class Framing { length, chunked, close, none };
  enum class Chunk { size, data, dataEnd, trailer };

  State fail(Failure f, std::string text);
  State readHead();
  State startBody();
  State readBody(std::string_view& bytes);
  State readChunked(std::string_view& bytes);
  // The decoded body grows by `bytes`; false (and the answer failed) past the cap.
  bool append(std::string_view bytes);
  // Room for `n` more bytes of body, growing by doubling but never past the cap.
  void reserveMore(std::size_t n);
  bool takeLine(std::string_view& bytes, std::string& line, std::size_t limit);

  std::int64_t maxBody_;
  bool bodiless_;
  State state_ = State::head;
  Failure failure_ = Failure::none;
  std::string failureText_;
  std::string head_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  Framing framing_ = Framing::none;
  std::int64_t remaining_ = 0;  // of the length-framed body or of the current chunk
  std::int64_t rawRead_ = 0;    // body bytes as sent, before decoding
  Chunk chunk_ = Chunk::size;
  std::string line_;
  std::string body_;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace tarvolen::account
