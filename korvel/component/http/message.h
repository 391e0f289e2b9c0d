// The records of the kernel's HTTP client: URLs, header maps, requests, responses and streamed bodies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"

namespace korvel::http {

template <class T>
using Task = net::Task<T>;

// "content-type" -> "Content-Type": the form header names are kept in.
std::string CanonicalHeaderKey(std::string_view name);

// Header name (canonical) to its values, in the order they were added.
class Header {
 public:
  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  const std::map<std::string, std::vector<std::string>>& All() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

struct URL {
  std::string Scheme;  // lower case
  std::string User;
  std::string Password;
  bool HasUser = false;
  std::string Host;  // without brackets
  std::string Port;  // as written; may be empty
  std::string Target;  // path (at least "/") and "?query", as sent in the request line

  static Result<URL> Parse(std::string_view text);
  // This reference resolved against the URL (for a redirect's Location).
  Result<URL> ResolveReference(std::string_view ref) const;
  // "host:port" with the scheme's default port filled in; IPv6 in brackets.
  std::string HostPort() const;
  // The Host header: the host, and the port when one was written.
  std::string HostHeader() const;
  std::string String() const;
};

// A byte source: a request body.
class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte, or ErrEOF at the end.
  virtual Task<Result<size_t>> Read(std::span<std::byte> buf) = 0;
  // The same content from its start again, for a redirect that keeps the body; none when it cannot.
  virtual std::shared_ptr<Reader> Replay() const { return nullptr; }
  // The length when known, else -1.
  virtual int64_t Len() const { return -1; }
};
using ReaderPtr = std::shared_ptr<Reader>;

// A request body held in memory.
ReaderPtr StringReader(std::string s);

// A response body read as it arrives. Close releases the connection (back to the pool when the body was read
// to its end); reads after Close fail.
class Body : public Reader {
 public:
  virtual void Close() = 0;
  // Reads the rest into a string, failing when it grows past `limit` bytes.
  Task<Result<std::string>> ReadAll(size_t limit = SIZE_MAX);
};
using BodyPtr = std::shared_ptr<Body>;

struct Request {
  std::string Method = "GET";
  URL Url;
  Header Headers;
  ReaderPtr Body;  // none: no body
  // HTTP/2: the body goes out as it is read (no length), and the response may arrive before it ends.
  bool StreamBody = false;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1", "HTTP/2.0"
  Header Headers;
  int64_t ContentLength = -1;
  BodyPtr Body;  // never null
  URL Url;       // the URL that answered (after redirects)
};

}  // namespace korvel::http
