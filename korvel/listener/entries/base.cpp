/*
 * Implements what listener entries share. `Base::New` checks the listen address and the port list
 * and stores their parsed forms, from which `RawAddress` later writes one address per port. The
 * other functions turn option records into what servers take, such as a user store or a REALITY
 * record, and fold several errors into one.
 */
#include "korvel/listener/entries/base.h"

#include "korvel/common/base/format.h"

namespace korvel::listener::entries {

inbound::Additions BaseOption::Additions() const {
  return {inbound::WithInName(NameStr), inbound::WithSpecialRules(SpecialRules), inbound::WithSpecialProxy(SpecialProxy)};
}

AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return DefaultAuthStore();
  // Tested after the absent case, since an optional without a value must not be dereferenced.
  if (users->empty()) return NilAuthStore();
  std::vector<auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return NewAuthStore(auth::NewAuthenticator(list));
}

RealityOptions RealityConfig::Build() const {
  RealityOptions o;
  o.Dest = Dest;
  o.PrivateKey = PrivateKey;
  o.ShortID = ShortID;
  o.ServerNames = ServerNames;
  o.MaxTimeDifference = std::to_string(MaxTimeDifference);
  o.Proxy = Proxy;
  o.LimitFallbackUpload = {LimitFallbackUpload.AfterBytes, LimitFallbackUpload.BytesPerSec,
                           LimitFallbackUpload.BurstBytesPerSec};
  o.LimitFallbackDownload = {LimitFallbackDownload.AfterBytes, LimitFallbackDownload.BytesPerSec,
                             LimitFallbackDownload.BurstBytesPerSec};
  return o;
}

Result<Base> Base::New(BaseOption& option) {
  // Changes the caller's block, so `Option()` and later comparisons of the block see the default
  // too.
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = IP::Parse(option.Listen);
  // The address parser's own text, unchanged.
  if (!ip) return Fail(Sprintf("ParseAddr(%q): unable to parse IP", option.Listen));
  auto ports = utils::NewUnsignedRanges<uint16_t>(option.Port);
  if (!ports) return Fail(ports.error());
  Base b;
  // Kept as a pointer: the block must outlive this Base and stay at its address, while name and
  // rule are copies.
  b.option_ = &option;
  b.name_ = option.NameStr;
  b.specialRules_ = option.SpecialRules;
  b.listenAddr_ = *ip;
  b.ports_ = std::move(*ports);
  return b;
}

std::string Base::RawAddress() const {
  std::string host = listenAddr_.String();
  // An IPv6 address needs brackets before a port: ::1 with ports 80 and 443 gives
  // "[::1]:80,[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (ports_.empty()) return host + ":0";
  std::string out;
  ports_.Range([&](uint16_t p) {
    if (!out.empty()) out += ',';
    out += host + ":" + std::to_string(p);
    return true;
  });
  return out;
}

Error JoinErrors(std::vector<Error> errs) {
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  // The joined text is complete by now, so the errors themselves can be moved into the wrapper.
  return Error::Wrap(std::move(text), std::move(errs));
}

}  // namespace korvel::listener::entries
