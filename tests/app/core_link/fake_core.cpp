// A stand-in core for the tests: dials the socket given as argv[1] and plays the script file argv[2], one step
// per line:
//   read N                 read N requests and remember them (numbered from 0)
//   reply I CODE JSON      answer request I with the data JSON and the code
//   replybig I N           answer request I with a text of N "x"
//   send TEXT              send TEXT as one frame
//   sendhex HEX            send the bytes as they are (no frame header added)
//   answer METHOD CODE JSON  how `serve` answers a method
//   serve                  answer every request by the table (others get nothing) until the pipe ends
//   hold                   read until the pipe ends
//   sleep MS
// With FAKE_CORE_UID set it first takes that uid and gid (the test runs as root then).
// Started with the socket alone (as the application starts the core), it runs FAKE_CORE_BEFORE first, steps
// separated by ";": "exit N", "stderr TEXT", "sleep MS"; then dials and plays the script file FAKE_CORE_SCRIPT
// (none: it holds the pipe until it ends).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

int fd = -1;

bool writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendFrame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
  return writeAll(header, 4) && writeAll(body.data(), body.size());
}

bool readFrame(std::string& body) {
  unsigned char h[4];
  if (!readAll(reinterpret_cast<char*>(h), 4)) return false;
  const std::uint32_t n = h[0] | h[1] << 8 | h[2] << 16 | std::uint32_t(h[3]) << 24;
  body.assign(n, '\0');
  return readAll(body.data(), n);
}

// The text value of `"key":"..."` in a request (the requests' texts escape inner quotes).
std::string field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  auto at = json.rfind(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

struct Request {
  std::string method;
  std::string id;
};

std::string replyText(const Request& r, const std::string& code, const std::string& data) {
  return "{\"method\":\"" + r.method + "\",\"data\":" + data + ",\"id\":\"" + r.id + "\",\"code\":" + code + "}";
}

std::string rest(std::istringstream& in) {
  std::string s;
  std::getline(in, s);
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Arguments error\n");
    return 1;
  }
  if (const char* before = std::getenv("FAKE_CORE_BEFORE")) {
    std::istringstream steps(before);
    std::string step;
    while (std::getline(steps, step, ';')) {
      std::istringstream in(step);
      std::string op;
      in >> op;
      if (op == "exit") {
        int code = 0;
        in >> code;
        return code;
      } else if (op == "stderr") {
        const std::string text = rest(in) + "\n";
        if (::write(2, text.data(), text.size()) < 0) return 4;
      } else if (op == "sleep") {
        int ms = 0;
        in >> ms;
        usleep(static_cast<useconds_t>(ms) * 1000);
      }
    }
  }
  const char* scriptPath = argc >= 3 ? argv[2] : std::getenv("FAKE_CORE_SCRIPT");
  if (const char* uid = std::getenv("FAKE_CORE_UID")) {
    const auto id = static_cast<uid_t>(std::atoi(uid));
    if (setgid(id) != 0 || setuid(id) != 0) return 3;
  }
  fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;

  std::ifstream script;
  if (scriptPath) script.open(scriptPath);
  else {
    std::string body;
    while (readFrame(body)) {
    }
    return 0;
  }
  std::vector<Request> requests;
  std::map<std::string, std::pair<std::string, std::string>> answers;
  std::string line;
  while (std::getline(script, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "read") {
      int n = 0;
      in >> n;
      for (int i = 0; i < n; ++i) {
        std::string body;
        if (!readFrame(body)) return 0;
        requests.push_back({field(body, "method"), field(body, "id")});
      }
    } else if (op == "reply") {
      size_t i = 0;
      std::string code;
      in >> i >> code;
      if (!sendFrame(replyText(requests.at(i), code, rest(in)))) return 0;
    } else if (op == "replybig") {
      size_t i = 0, n = 0;
      in >> i >> n;
      if (!sendFrame(replyText(requests.at(i), "0", "\"" + std::string(n, 'x') + "\""))) return 0;
    } else if (op == "send") {
      if (!sendFrame(rest(in))) return 0;
    } else if (op == "sendhex") {
      const std::string hex = rest(in);
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      if (!writeAll(bytes.data(), bytes.size())) return 0;
    } else if (op == "answer") {
      std::string method, code;
      in >> method >> code;
      answers[method] = {code, rest(in)};
    } else if (op == "serve") {
      std::string body;
      while (readFrame(body)) {
        Request r{field(body, "method"), field(body, "id")};
        auto it = answers.find(r.method);
        if (it != answers.end() && !sendFrame(replyText(r, it->second.first, it->second.second))) return 0;
      }
      return 0;
    } else if (op == "hold") {
      std::string body;
      while (readFrame(body)) {
      }
      return 0;
    } else if (op == "sleep") {
      int ms = 0;
      in >> ms;
      usleep(static_cast<useconds_t>(ms) * 1000);
    }
  }
  return 0;
}
