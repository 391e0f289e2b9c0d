// The peer's chain checked against a pool (the system roots when there is none) by OpenSSL's verifier: the name
// when one is given, the purpose of the side, the config's clock; partial chains to a pooled certificate count.
// Engine sources only (OpenSSL types).
#pragma once

#include <string>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/ca/native.h"

namespace korvel::tls {

Error VerifyPeerChain(const std::vector<ca::X509Ptr>& chain, const ca::CertPoolPtr& roots, const std::string& host,
                      bool serverCert, const ca::TimeSource& time);

}  // namespace korvel::tls
