// The origin of continue_upstream.py on loopback, for requests that expect 100-continue, and the reading of
// its answers.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/support/peer_process.h"

namespace testsupport {

struct ContinueUpstream {
  explicit ContinueUpstream(const std::string& sourceDir) {
    p.Start({"/usr/bin/python3", sourceDir + "/tests/support/continue_upstream.py", std::to_string(port)});
    ready = WaitListening("127.0.0.1", port);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  int port = lowFreePort();
  PeerProcess p;
  bool ready = false;
};

// What the origin saw of one request, from its JSON answer.
struct ContinueSeen {
  std::string expect, body;
  bool early = true;
  double waited = -1;

  static ContinueSeen Parse(const std::string& json) {
    ContinueSeen s;
    auto text = [&](const std::string& key) {
      auto at = json.find("\"" + key + "\": \"");
      if (at == std::string::npos) return std::string();
      at += key.size() + 5;
      return json.substr(at, json.find('"', at) - at);
    };
    s.expect = text("expect");
    s.body = text("body");
    s.early = json.find("\"early\": false") == std::string::npos;
    if (auto at = json.find("\"waited\": "); at != std::string::npos) s.waited = std::strtod(json.c_str() + at + 10, nullptr);
    return s;
  }
};

}  // namespace testsupport
