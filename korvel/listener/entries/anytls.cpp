/*
 * Builds the `anytls` entry from its options and ties that kind name to its builder through a
 * static Registrar.
 */
#include "korvel/listener/entries/anytls.h"

#include "korvel/listener/anytls/anytls.h"
#include "korvel/listener/entries/registry.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<AnyTLS>> AnyTLS::New(AnyTLSOption option) {
  auto a = std::make_shared<AnyTLS>();
  if (auto e = a->init(std::move(option))) return Fail(e);
  // Must follow a successful init, as it reads config_.
  a->record_.Users = a->config_->Users;
  a->record_.PaddingScheme = a->config_->PaddingScheme;
  return a;
}

// Defined here, where the included header completes anytls::Listener.
AnyTLS::~AnyTLS() = default;

namespace {
const Registrar<ListenerKind> kAnyTLSListener{
    {"anytls"}, {Presets({}), &Typed<AnyTLSOption, &NewServerEntry<AnyTLS, AnyTLSOption>>}};
}  // namespace

}  // namespace korvel::listener::entries
