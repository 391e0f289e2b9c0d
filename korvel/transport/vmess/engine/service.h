// The VMess server side: the user table (AEAD authentication ids for every user, legacy ids for users with alter
// ids), the 120 s time window and replay filter on an injectable clock, and the reading of one request.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/transport/vmess/engine/client.h"
#include "korvel/transport/vmess/engine/codec.h"

namespace korvel::vmess::engine {

class BodyConn;

struct ServiceOptions {
  ClockFn Clock;  // the NTP-corrected time in the kernel; the system clock when empty
};

// One authenticated request.
struct Request {
  std::string User;
  uint8_t Command = 0;
  HostPort Destination;  // none for the multiplexing command
  bool AEAD = true;
  // The body: a stream, or for UDP one datagram per read and write. The response header goes out with the first
  // write.
  std::shared_ptr<BodyConn> Conn;
};

class Service {
 public:
  // How far a request's time may be from the clock, and how long a request is remembered against replays.
  static constexpr int64_t WindowSeconds = 120;

  explicit Service(ServiceOptions o);
  ~Service();

  // Three lists of equal length. Users are keyed by name: of several with one name the last one stays. An id that
  // is no UUID is the name-based UUID of its text.
  Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                    const std::vector<int>& alterIDs);
  Error Start();
  void Close();

  // Authenticates the request on c and reads its header; the error says why a request was refused.
  net::Task<Result<Request>> Accept(net::ConnPtr c);

 private:
  struct user {
    std::string name;
    Key16 cmdKey{};
    Key16 authKey{};
    std::vector<Key16> legacyIDs;  // the primary id and its alter ids; none without alter ids
  };
  struct legacyHit {
    size_t user = 0;
    int64_t ts = 0;
  };

  int64_t now() const;
  // Under mu_: the legacy table covers the window around t.
  void refreshLegacyLocked(int64_t t);
  // Under mu_: false when key was seen within the window; it is remembered otherwise.
  bool rememberLocked(std::string key, int64_t t);
  Result<Request> finish(const RequestHeader& h, const user& u, bool aead, net::ConnPtr c);

  ServiceOptions options_;
  std::mutex mu_;
  std::vector<user> users_;
  std::unordered_map<std::string, legacyHit> legacy_;
  std::map<int64_t, std::vector<std::string>> legacyByTime_;
  int64_t legacyLo_ = 0, legacyHi_ = -1;
  std::unordered_map<std::string, int64_t> seen_;
  std::deque<std::pair<int64_t, std::string>> seenOrder_;
  bool closed_ = false;
};

}  // namespace korvel::vmess::engine
