// The legacy HTTP mask: one random browser-like request head ahead of the obfuscated stream, and the reader
// that consumes it on the server. Also the header-value and path tables and path-root helpers that the tunnel
// modes share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/net/bufio.h"
#include "korvel/common/net/conn.h"

namespace korvel::sudoku::httpmask {

using Bytes = std::vector<uint8_t>;

extern const std::array<std::string_view, 8> userAgents;
extern const std::array<std::string_view, 4> accepts;
extern const std::array<std::string_view, 5> acceptLanguages;
extern const std::array<std::string_view, 3> acceptEncodings;
extern const std::array<std::string_view, 10> maskPaths;
extern const std::array<std::string_view, 3> contentTypes;

// The most a consumed head may take before the reader gives up.
inline constexpr size_t kMaxHeaderBytes = 32768;

// A generator from rngPool, put back when dropped.
class pooledRand {
 public:
  pooledRand();
  ~pooledRand();
  pooledRand(const pooledRand&) = delete;
  pooledRand& operator=(const pooledRand&) = delete;
  // Uniform in [0, n).
  uint64_t below(uint64_t n);

 private:
  void* g_;
};

std::string appendCommonHeaders(std::string buf, std::string_view host, pooledRand& rng);
// The head as written; exposed so that tests can look at many of them without a connection.
std::string buildRandomRequestHeader(std::string_view host, std::string_view pathRoot);
net::Task<Error> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                                      std::string_view pathRoot);
// Reads one request head; every byte consumed, and the error that ended it early.
net::Task<std::pair<Bytes, Error>> ConsumeHeader(net::BufReader& r);
bool LooksLikeHTTPRequestStart(std::string_view prefix);
// Appends one line up to and including LF to out; a line longer than the reader's buffer ends with its
// buffer-full error, and a partial line cut by a read error is appended too.
net::Task<Error> readHeadLine(net::BufReader& r, Bytes& out);

// "stream", "poll", "ws" and "auto" (blanks and case aside); every other word is "legacy".
std::string normalizeTunnelMode(std::string_view mode);

// Without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);

std::string trimPortForHost(std::string_view host);
std::string normalizePathRoot(std::string_view root);
std::string joinPathRoot(std::string_view root, std::string_view path);
std::pair<std::string, bool> stripPathRoot(std::string_view root, std::string_view path);

}  // namespace korvel::sudoku::httpmask
