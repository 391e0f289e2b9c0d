// The kernel's own TCP dials, by their local end: a connection one of its listeners accepts from such an end was
// carried there by the kernel itself, and the hop that dialed it tells how far it has come and through what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::dialer {

// What a dial carries: how many of the kernel's own hops its connection had already taken, and the proxy the
// tunnel routed it to.
struct Hop {
  int depth = 0;
  std::string proxy;
};

// A child of ctx whose dials are recorded with hop.
ContextPtr WithHop(const ContextPtr& ctx, Hop hop);
// Remembers c's two ends with ctx's hop (a depth-0 hop with no proxy when ctx carries none) while c lives.
void RecordOwnDial(const ContextPtr& ctx, const net::ConnPtr& c);
// The hop of the live own dial from ip:port to inIP:inPort. Both ends are compared: a local port of ours can at
// the same time be another program's to another destination, and only one socket holds a pair of ends.
std::optional<Hop> OwnDialFrom(const IP& ip, uint16_t port, const IP& inIP, uint16_t inPort);

}  // namespace korvel::dialer
