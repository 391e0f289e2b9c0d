// The connection exchange: one query over one connection, shared by the plain clients and DNS over TLS.
#pragma once

#include "korvel/common/net/conn.h"
#include "korvel/dns/client.h"

namespace korvel::dns {

// Writes the query and reads its reply within 5 s. On a datagram connection replies with another id are
// skipped; on a stream connection (two-byte length framing) such a reply is "id mismatch".
Task<Result<Msg>> connExchange(net::ConnPtr conn, bool datagram, Msg query);

}  // namespace korvel::dns
