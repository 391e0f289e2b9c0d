/*
 * Turns a method name into a ready obfs object and supplies the browser strings that the HTTP
 * methods pick from. PickObfs finds the name in a fixed table, calls the creator stored there with
 * the node's settings and returns the object together with the overhead from the same row.
 * Connections are then wrapped through that object's StreamConn. The table and the string list are
 * function-local statics: they are built on first use and are constant afterwards, so concurrent
 * callers can share them.
 */
#include "korvel/transport/ssr/obfs/obfs.h"

#include <map>

#include "korvel/common/base/format.h"

namespace korvel::ssr::obfs {
namespace {

// Hands back the same connection, so no wrapper sits in the data path.
class plain final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

struct entry {
  // Bytes added per record: the 5 of the TLS methods equal the header that putRecord writes.
  int overhead;
  ObfsPtr (*make)(const Base&);
};

ObfsPtr newPlain(const Base&) { return std::make_shared<plain>(); }

// std::less<> lets find() take a string_view without building a std::string first.
const std::map<std::string, entry, std::less<>>& registry() {
  static const std::map<std::string, entry, std::less<>> t = {
      {"plain", {0, &newPlain}},
      {"http_simple", {0, &newHTTPSimple}},
      {"http_post", {0, &newHTTPPost}},
      {"random_head", {0, &newRandomHead}},
      {"tls1.2_ticket_auth", {5, &newTLS12Ticket}},
      {"tls1.2_ticket_fastauth", {5, &newTLS12Ticket}},
  };
  return t;
}

}  // namespace

Result<std::pair<ObfsPtr, int>> PickObfs(std::string_view name, const Base& b) {
  auto it = registry().find(name);
  if (it == registry().end()) return Fail(Errorf("Obfs %s not supported", name));
  // The creator runs on each call, so two calls with one name give two separate objects. For the
  // TLS methods that also means two client ids.
  return std::make_pair(it->second.make(b), it->second.overhead);
}

const std::vector<std::string>& UserAgents() {
  // Chrome on Windows, Android, Linux and macOS across its releases.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out = {
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
        "Safari/537.36",
        "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome Safari/537.36"};
    const char* windows[] = {"Windows NT 10.0; Win64; x64", "Windows NT 10.0; WOW64", "Windows NT 6.3; Win64; x64",
                             "Windows NT 6.1; Win64; x64",  "Windows NT 6.1; WOW64",  "Windows NT 6.1",
                             "Windows NT 6.2; WOW64",       "Windows NT 5.1",         "Windows NT 6.0"};
    const char* android[] = {"Linux; Android 8.0.0; SM-G960F Build/R16NW", "Linux; Android 7.0; SM-G930V Build/NRD90M",
                             "Linux; Android 6.0.1; Nexus 5X Build/MMB29P"};
    const char* others[] = {"X11; Linux x86_64", "Macintosh; Intel Mac OS X 10_13_4"};
    // The build numbers are computed from the release: 65 gives Chrome/65.0.3300.145.
    auto add = [&out](const char* platform, int release, bool mobile) {
      out.push_back(Sprintf("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.%d.%d %sSafari/537.36",
                            platform, release, 2000 + release * 20, 80 + release, mobile ? "Mobile " : ""));
    };
    // Two strings are there already and each release adds nine, so the cap of 193 is reached at
    // release 49, which adds just two. The check inside the inner loop stops in the middle of a
    // release.
    for (int r = 70; r >= 5 && out.size() < 193; --r) {
      for (const char* w : windows) {
        if (out.size() < 193) add(w, r, false);
      }
    }
    // 45 more strings at three per release, from 70 down to 56.
    for (int r = 70; out.size() < 238; --r) {
      for (const char* a : android) {
        if (out.size() < 238) add(a, r, true);
      }
    }
    // The last 12 come from releases 70 to 65, which makes 250 in total.
    for (int r = 70; out.size() < 250; --r) {
      for (const char* o : others) {
        if (out.size() < 250) add(o, r, false);
      }
    }
    return out;
  }();
  return list;
}

}  // namespace korvel::ssr::obfs
