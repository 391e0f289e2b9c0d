// What the TLS 1.3 and TLS 1.2 handshakes share (engine sources only: OpenSSL types): the checks of
// the peer's chain (and the server's name), and the texts of alerts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/ca/native.h"

namespace korvel::tls {

// The name an alert description is known by ("handshake failure"); "alert" for one without a name here.
const char* AlertText(uint8_t description);

// The peer's chain (leaf first) checked against a pool (the system roots when there is none) by OpenSSL's
// verifier: the name when one is given, the purpose of the side, the clock; partial chains to a pooled
// certificate count. code, when given, gets OpenSSL's verify result.
Error VerifyPeerChain(const std::vector<ca::X509Ptr>& chain, const ca::CertPoolPtr& roots, const std::string& host,
                      bool serverCert, const ca::TimeSource& time, long* code = nullptr);

// Checks the chain (leaf first, as received) against the config's roots (the system's without any) for host,
// at the config's time; none under InsecureSkipVerify. On failure alert is set to the one to send.
Error VerifyServerChain(const ca::TLSConfig& cfg, const std::string& host, const std::vector<ca::X509Ptr>& chain,
                        uint8_t& alert);

}  // namespace korvel::tls
