// The obfs layer of ShadowsocksR: the methods that disguise the start of a connection to the node (fake HTTP
// requests, a random head, a fake TLS 1.2 session), chosen by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/net/conn.h"

namespace korvel::ssr::obfs {

struct Base {
  std::string Host;
  int64_t Port = 0;
  std::vector<uint8_t> Key;
  size_t IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

// The instance and its overhead; "Obfs %s not supported" for a name no method has.
Result<std::pair<ObfsPtr, int>> PickObfs(std::string_view name, const Base& b);

// Data the random_head and TLS methods hold before the node has answered, at most; a write past it waits.
inline constexpr size_t kMaxHeldBack = 64 * 1024;

// One read of the node's bytes takes at most this much.
inline constexpr size_t kReadSize = 32768;

// The browser strings of the HTTP methods.
const std::vector<std::string>& UserAgents();

// Per-method creators, for the registry.
ObfsPtr newHTTPSimple(const Base& b);
ObfsPtr newHTTPPost(const Base& b);
ObfsPtr newRandomHead(const Base& b);
ObfsPtr newTLS12Ticket(const Base& b);

}  // namespace korvel::ssr::obfs
