// Small records that travel through the kernel interfaces: adapter chains, display facts, delay history,
// per-URL proxy state and the callbacks a rule may use to fill in a connection's metadata lazily.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::constant {

// The adapters a connection passed through: element 0 carried it, the last is the outermost group.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // Element 0, or "" for an empty chain.
  std::string Last() const { return empty() ? std::string() : front(); }
  // "", the one element, or "<outermost>[<last hop>]".
  std::string String() const;
};
// A plain array of strings.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Chain& c);

struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;  // milliseconds; 0 means the test failed
};
// {"time": RFC 3339 with fractional seconds and the local offset, "delay": n}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const DelayHistory& h);
// RFC 3339 in local time, fraction without trailing zeros, "Z" for a zero offset.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

struct ProxyState {
  bool Alive = false;
  std::optional<std::vector<DelayHistory>> History;  // null in JSON when never made
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProxyState& s);

// Built by the tunnel per connection; any callback may be absent.
struct RuleMatchHelper {
  std::function<void()> ResolveIP;
  std::function<void()> FindProcess;
  std::function<bool(std::string_view adapterName)> CheckPassRule;
  // True while a lookup that a callback asked for is still to run: the walk will match the rule again once it
  // has, so what the rule answers now is thrown away (and neither counted nor acted on).
  std::function<bool()> Pending;

  // The time of this walk, read from the clock once, when the first rule counts a hit or a miss.
  std::chrono::system_clock::time_point WalkTime() const {
    if (walkTime_ == std::chrono::system_clock::time_point{}) walkTime_ = std::chrono::system_clock::now();
    return walkTime_;
  }

 private:
  mutable std::chrono::system_clock::time_point walkTime_{};
};

}  // namespace korvel::constant
