// nginx as a test peer: its configuration with every log and temporary folder under the test's own folder.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/support/peer_process.h"

namespace testsupport {

// In the foreground, without a master process; servers is the http block's server part.
inline std::string NginxConf(const std::string& dir, const std::string& servers, int workerConnections = 64) {
  return "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/nginx-error.log;\nevents { worker_connections " + std::to_string(workerConnections) +
         "; }\nhttp {\n  access_log off;\n  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir +
         "/proxy;\n  fastcgi_temp_path " + dir + "/fcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " +
         dir + "/scgi;\n" + servers + "}\n";
}

// A server of the files under root on 127.0.0.1:port.
inline std::string NginxFileServer(uint16_t port, const std::string& root) {
  return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n  }\n";
}

// nginx from dir/nginx.conf, written here with servers as the http block's server part.
inline PeerProcess* StartNginx(const std::string& dir, const std::string& servers) {
  std::ofstream(dir + "/nginx.conf") << NginxConf(dir, servers);
  return new PeerProcess({"nginx", "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"});
}

}  // namespace testsupport
