// Browser client hellos: the fingerprint names an outbound's "client-fingerprint" takes, the identity each
// selects, and the templates that build each identity's hello.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/component/tls/hello.h"

namespace korvel::tls {

// Weights of the randomized hello's shape choices (each the probability of the choice).
struct Weights {
  double Extensions_Append_ALPN = 0.7;
  double TLSVersMax_Set_VersionTLS13 = 0.4;
  double CipherSuites_Remove_RandomCiphers = 0.4;
  double SigAndHashAlgos_Append_ECDSAWithSHA1 = 0.63;
  double SigAndHashAlgos_Append_ECDSAWithP521AndSHA512 = 0.59;
  double SigAndHashAlgos_Append_PSSWithSHA256 = 0.51;
  double SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = 0.9;
  double CurveIDs_Append_X25519 = 0.71;
  double CurveIDs_Append_CurveP521 = 0.46;
  double Extensions_Append_Padding = 0.62;
  double Extensions_Append_Status = 0.74;
  double Extensions_Append_SCT = 0.46;
  double Extensions_Append_Reneg = 0.75;
  double Extensions_Append_EMS = 0.77;
  double FirstKeyShare_Set_CurveP256 = 0.25;
  double Extensions_Append_ALPS = 0.33;
};
Weights DefaultWeights();

struct ClientHelloID {
  std::string Client;   // browser name, e.g. "Chrome"
  std::string Version;  // version label, e.g. "133"
  std::optional<int64_t> Seed;
  std::optional<tls::Weights> Weights;
  bool IsZero() const { return Client.empty() && Version.empty() && !Seed && !Weights; }
  std::string String() const { return Client + "_" + Version; }
};

// The identity for an outbound's fingerprint name; found is false for "", "none" and unknown names (those
// use the standard client). "random" is one identity per process.
std::pair<ClientHelloID, bool> GetFingerprint(const std::string& name);

// What a built hello carries besides its template.
struct HelloOptions {
  std::string serverName;            // empty or an IP address: no server_name extension
  std::vector<std::string> alpn;     // empty: the template's own list
  std::string quicParameters;        // set: a QUIC transport parameters extension (0x39) is added
};

// A fresh hello of the identity: randoms, session id, GREASE and key shares from the system's randomness.
// Fails for an identity without a template.
Result<ClientHello> BuildHello(const ClientHelloID& id, const HelloOptions& opt);

// The randomized generator: the seed picks the shape only.
ClientHello BuildRandomizedHello(int64_t seed, const Weights& w, const HelloOptions& opt);

}  // namespace korvel::tls
