/*
 * Checks the `mieru` options, turns them into an engine configuration and runs one server from it.
 * New() validates, parses the port list and adds the listen host and socket functions; Listen()
 * then starts the server from that stored record. Unlike the other local entries, a single
 * listener covers all port bindings, and it is kept only once it has started.
 */
#include "korvel/listener/entries/mieru.h"

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/format.h"
#include "korvel/listener/entries/registry.h"
#include "korvel/listener/entries/server_entry.h"
#include "korvel/listener/mieru/mieru.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {
namespace {

namespace mr = ::korvel::mieru;

// Strips spaces and tabs only; other whitespace, such as a newline, stays.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Returns the first problem found. The transport comparison is case-sensitive, so `tcp` is
// rejected. An empty traffic pattern is allowed and skips both pattern checks.
Error checkOption(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error("transport must be TCP or UDP");
  if (o.Users.empty()) return Error("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Error("username is empty");
    if (password.empty()) return Error("password is empty");
  }
  if (!o.TrafficPattern.empty()) {
    auto p = mr::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error());
    if (auto e = mr::ValidateTrafficPattern(*p)) return Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, e);
  }
  return {};
}

}  // namespace

Error validateMieruOption(const MieruOption& o) {
  if (auto e = checkOption(o)) return Errorf("failed to validate mieru option: %w", e);
  return {};
}

Result<mr::ServerConfig> buildMieruServerConfig(const MieruOption& o) {
  if (auto e = validateMieruOption(o)) return Fail(e);
  mr::ServerConfig c;
  const auto proto = o.Transport == "UDP" ? mr::TransportProtocol::UDP : mr::TransportProtocol::TCP;
  // Walks the comma-separated list. `1000, 2000 - 2005,` gives one binding with Port 1000 and one
  // with PortRange `2000-2005`; the trailing comma adds nothing.
  std::string_view rest = o.Base.Port;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    mr::PortBinding b;
    b.Protocol = proto;
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      b.Port = std::atoi(item.c_str());
    } else {
      // Rebuilding the range from numbers drops inner spaces and leading zeros, so ` 02000 - 2005`
      // becomes `2000-2005`.
      b.PortRange = std::to_string(std::atoi(trim(item.substr(0, dash)).c_str())) + "-" +
                    std::to_string(std::atoi(trim(item.substr(dash + 1)).c_str()));
    }
    c.Ports.push_back(std::move(b));
  }
  // Reached with no bindings when the port text is empty or holds just commas and blanks.
  if (c.Ports.empty()) return Fail(Error("port is not set"));
  for (const auto& [name, password] : o.Users) c.Users.push_back({name, password});
  // Dereferenced without a check because validateMieruOption() above has already decoded the same
  // text successfully.
  if (!o.TrafficPattern.empty()) c.Pattern = *mr::DecodeTrafficPattern(o.TrafficPattern);
  c.UserHintIsMandatory = o.UserHintIsMandatory;
  return c;
}

Result<std::shared_ptr<Mieru>> Mieru::New(MieruOption option) {
  auto m = std::make_shared<Mieru>();
  m->config_ = std::make_shared<MieruOption>(std::move(option));
  auto b = Base::New(m->config_->Base);
  if (!b) return Fail(b.error());
  m->base_ = std::move(*b);
  auto c = buildMieruServerConfig(*m->config_);
  // Prefixes add up: an empty user map reads `failed to build mieru server config: failed to
  // validate mieru option: users is empty`.
  if (!c) return Fail(Errorf("failed to build mieru server config: %w", c.error()));
  m->record_ = std::move(*c);
  // The sockets listen on the entry's own address, not on every interface.
  m->record_.ListenHost = m->config_->Base.Listen;
  // Set after the move into record_, which would otherwise overwrite them.
  m->record_.ListenStream = [](std::string network, std::string addr) { return inbound::Listen(network, addr); };
  m->record_.ListenPacket = [](std::string network, std::string addr) -> Result<net::PacketConnPtr> {
    auto p = inbound::ListenPacket(network, addr);
    if (!p) return Fail(p.error());
    return net::PacketConnPtr(*p);
  };
  return m;
}

// Closes the server if Listen() had succeeded; the error is dropped, as a destructor cannot return
// it.
Mieru::~Mieru() { Close(); }

std::string Mieru::Address() const { return l_ ? JoinAddresses(l_->AddrList()) : std::string(); }

// With no running listener this returns an empty Error, so closing before Listen() counts as
// success.
Error Mieru::Close() { return l_ ? l_->Close() : Error(); }

Error Mieru::Listen(constant::TunnelPtr tunnel) {
  auto l = listener::mieru::Listener::New(record_, std::move(tunnel), base_.Additions());
  if (!l) return l.error();
  if (auto e = (*l)->Listen()) return e;
  // Assigned only after the listener has started, so Address() and Close() never see one whose
  // start failed. record_ is passed without a move, so Server() can still return it.
  l_ = std::move(*l);
  log::Infoln("Mieru[%s] proxy listening at: %s", Name(), RawAddress());
  return {};
}

namespace {
// Uses NewServerEntry as the factory even though Mieru derives from Entry and not from
// ServerEntry.
const Registrar<ListenerKind> kMieruListener{
    {"mieru"}, {Presets({}), &Typed<MieruOption, &NewServerEntry<Mieru, MieruOption>>}};
}  // namespace

}  // namespace korvel::listener::entries
