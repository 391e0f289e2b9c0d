// "relay" is still a group type the configuration names, to tell the user what replaced it.
#include "korvel/adapter/outboundgroup/parser.h"
#include "korvel/adapter/outboundgroup/registry.h"

namespace korvel::outboundgroup {
namespace {

const Registrar<GroupKind> kRelay{
    {"relay"},
    {false, [](const GroupCommonOption& o, const structure::Value&, constant::ProxyPtr,
               std::vector<ProviderPtr>) -> Result<outbound::ProxyAdapterPtr> {
       return Fail(Errorf("%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
                          ErrUnsupportedType(), o.Name));
     }}};

}  // namespace
}  // namespace korvel::outboundgroup
