// Loopback peers of the subscription tests: nginx serving files and scripted locations (its access log counts the
// requests), and tinyproxy as the kernel's mixed port. Each runs from its own temporary folder on a port below the
// ephemeral range that was checked free.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

namespace tarvolen::profiles::testing {

namespace fs = std::filesystem;

using testsupport::lowFreePort;

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string makeTempDir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

class Nginx {
 public:
  // `locations` are server-block lines; files go under www().
  explicit Nginx(const std::string& locations, const std::function<void(const std::string&)>& files = {})
      : dir_(makeTempDir("subs-nginx")) {
    fs::create_directories(dir_ + "/www");
    if (files) files(dir_ + "/www");
    port = lowFreePort();
    const std::string d = dir_;
    writeText(d + "/nginx.conf",
              "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
              "events { worker_connections 64; }\nhttp {\n  access_log " + d + "/access.log;\n"
              "  default_type text/plain;\n  client_body_temp_path " + d + "/body;\n"
              "  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n"
              "  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n"
              "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + d + "/www;\n" +
              locations + "  }\n}\n");
    process_.Start({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    ready = port != 0 && testsupport::WaitListening("127.0.0.1", port);
  }
  ~Nginx() {
    process_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }
  // Requests logged for `path` so far (nginx writes a line when a response ends).
  int requests(const std::string& path) const {
    std::istringstream log(readText(dir_ + "/access.log"));
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("\"GET " + path + " ") != std::string::npos) ++n;
    return n;
  }

  int port = 0;
  bool ready = false;

 private:
  std::string dir_;
  testsupport::PeerProcess process_;
};

class TinyProxy {
 public:
  TinyProxy() : dir_(makeTempDir("subs-tinyproxy")) {
    port = lowFreePort();
    writeText(dir_ + "/tinyproxy.conf", "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\n" +
                                            "LogFile \"" + dir_ + "/tinyproxy.log\"\nLogLevel Info\n" +
                                            "MaxClients 16\nAllow 127.0.0.1\nDisableViaHeader Yes\n");
    process_.Start({"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
    ready = port != 0 && testsupport::WaitListening("127.0.0.1", port);
  }
  ~TinyProxy() {
    process_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string log() const { return readText(dir_ + "/tinyproxy.log"); }

  int port = 0;
  bool ready = false;

 private:
  std::string dir_;
  testsupport::PeerProcess process_;
};

}  // namespace tarvolen::profiles::testing
