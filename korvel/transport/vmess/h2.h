// Two more client transports over a dialled stream: one proxied stream as one HTTP/2 request of its own
// connection, and a plain stream whose start is disguised as one HTTP/1.1 exchange.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/http/message.h"

namespace korvel::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one is drawn per stream
  std::string Path;
};

// The HTTP/2 stream over stream (prior knowledge); no request is sent before the first Read or Write. On
// failure the caller closes stream.
net::Task<Result<net::ConnPtr>> StreamH2Conn(ContextPtr ctx, net::ConnPtr stream, H2Config cfg);

struct HTTPConfig {
  std::string Method;  // empty: GET
  std::string Host;
  std::vector<std::string> Path;  // one is drawn; none: "/"
  std::map<std::string, std::vector<std::string>> Headers;
};

// The disguised stream over stream; nothing is sent before the first Write.
net::ConnPtr StreamHTTPConn(net::ConnPtr stream, HTTPConfig cfg);

// Skips an HTTP/1.1 reply head (status line, header lines, blank line) as bytes arrive, holding none of them.
class headSkipper {
 public:
  // The count of bytes of b that belong to the head; Done() once its blank line was consumed.
  size_t Feed(std::span<const std::byte> b);
  bool Done() const { return done_; }

 private:
  bool statusLine_ = true;
  size_t lineLen_ = 0;
  bool done_ = false;
};

// The request head the disguise sends in front of its first n bytes (method, drawn path and host, headers).
std::string buildDisguiseHead(const HTTPConfig& cfg, size_t n);

}  // namespace korvel::vmess
