// Test fixtures of the geodata tests: list files encoded by protoc from text, and a loopback file server.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/peer_process.h"

namespace geotest {

inline std::string SourceDir() { return TARVOLEN_SOURCE_DIR; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The binary form of a GeoSiteList or GeoIPList message written in protobuf text format.
inline std::string EncodeDat(std::string_view message, std::string_view text) {
  auto dir = std::filesystem::temp_directory_path() / ("datfix-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string in = (dir / "in.txt").string(), out = (dir / "out.bin").string();
  WriteAll(in, text);
  std::string cmd = "protoc --encode=vexlo.component.geodata.router." + std::string(message) + " --proto_path=" +
                    SourceDir() + " " + SourceDir() + "/korvel/component/geodata/router/geodata.proto < " + in +
                    " > " + out;
  if (std::system(cmd.c_str()) != 0) return "protoc failed";
  return ReadAll(out);
}

inline std::string Site(std::string_view text) { return EncodeDat("GeoSiteList", text); }
inline std::string GeoIP(std::string_view text) { return EncodeDat("GeoIPList", text); }

// A CIDR record's ip as text-format bytes ("\001\002\003\004").
inline std::string OctalBytes(std::initializer_list<int> bytes) {
  std::string s;
  char buf[8];
  for (int b : bytes) {
    std::snprintf(buf, sizeof buf, "\\%03o", b & 0xff);
    s += buf;
  }
  return s;
}

// python3's http.server over a folder on 127.0.0.1 (HTTPS with cert and key); missing files answer 404. Every
// request path is appended to the log file.
class FileServer {
 public:
  FileServer(std::string dir, std::string logFile, std::string cert = {}, std::string key = {})
      : port_(testsupport::lowFreePort()) {
    std::vector<std::string> argv{"/usr/bin/python3", SourceDir() + "/tests/korvel/component/geodata/serve_dir.py",
                                  dir, std::to_string(port_), logFile};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    https_ = !cert.empty();
    proc_.Start(argv);
    ok_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  bool Ok() const { return ok_; }
  std::string URL(std::string_view path) const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int port_;
  bool https_ = false;
  bool ok_ = false;
  testsupport::PeerProcess proc_;
};

}  // namespace geotest
