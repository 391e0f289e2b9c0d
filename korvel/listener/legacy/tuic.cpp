/*
 * Turns the TUIC settings into the JSON object that ReCreateTuic serializes to decide whether the
 * running server may stay, and gives their text form through config::TextForm.
 */
#include "korvel/listener/legacy/tuic.h"

#include "korvel/listener/config/server_records.h"

#include <boost/json/value.hpp>

namespace korvel::listener {

namespace {
boost::json::array texts(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}
}  // namespace

// A field missing here would let a change to it pass unnoticed, leaving the old server running.
boost::json::value ToJSON(const TuicServer& t) {
  boost::json::object o;
  o["enable"] = t.Enable;
  o["listen"] = t.Listen;
  if (!t.Token.empty()) o["token"] = texts(t.Token);
  if (!t.Users.empty()) {
    boost::json::object u;
    // The map is walked in key order, so the order in which users were added does not matter;
    // tokens and ALPN keep theirs.
    for (const auto& [k, v] : t.Users) u[k] = v;
    o["users"] = std::move(u);
  }
  o["certificate"] = t.Certificate;
  o["private-key"] = t.PrivateKey;
  o["client-auth-type"] = t.ClientAuthType;
  o["client-auth-cert"] = t.ClientAuthCert;
  o["ech-key"] = t.EchKey;
  o["congestion-controller"] = t.CongestionController;
  o["max-idle-time"] = t.MaxIdleTime;
  o["authentication-timeout"] = t.AuthenticationTimeout;
  o["alpn"] = texts(t.ALPN);
  o["max-udp-relay-packet-size"] = t.MaxUdpRelayPacketSize;
  o["max-datagram-frame-size"] = t.MaxDatagramFrameSize;
  o["cwnd"] = t.CWND;
  o["bbr-profile"] = t.BBRProfile;
  o["mux-option"] = record::ToJSON(t.MuxOption);
  return o;
}

std::string TuicServer::String() const { return config::TextForm(*this); }

}  // namespace korvel::listener
