#include "korvel/component/ca/ca.h"
#include "korvel/ntp/time.h"

namespace korvel::ca {

CertPoolPtr zeroTrustPool();

Result<TLSConfigPtr> GetTLSConfig(Option opt) {
  TLSConfigPtr cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<TLSConfig>();
  cfg->Time = [] { return ntp::Now(); };
  // Zero trust without a bundle leaves the client on the operating system's roots.
  cfg->RootCAs = opt.ZeroTrust ? zeroTrustPool() : GetCertPool();
  if (!opt.Fingerprint.empty()) {
    auto v = NewFingerprintVerifier(opt.Fingerprint, cfg->Time);
    if (!v) return Fail(v.error());
    cfg->VerifyConnection = [v = *v](const ConnectionState& st) { return v(st.PeerCertificates, st.ServerName); };
    // The pin replaces the ordinary chain check.
    cfg->InsecureSkipVerify = true;
  }
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader) return Fail(loader.error());
    cfg->GetClientCertificate = std::move(*loader);
  }
  return cfg;
}

}  // namespace korvel::ca
