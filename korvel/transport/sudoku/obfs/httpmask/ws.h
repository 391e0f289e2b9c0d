// The WebSocket mode of the HTTP mask tunnel: one upgrade to the rooted "/ws" path, then the Sudoku stream in
// binary frames both ways. The early handshake rides in the upgrade: "ed" in the query, "X-Sudoku-Early" in
// the 101 answer.
#pragma once

#include <map>
#include <string>

#include "korvel/common/net/conn.h"
#include "korvel/component/http/message.h"
#include "korvel/transport/sudoku/obfs/httpmask/auth.h"
#include "korvel/transport/vmess/websocket.h"

namespace korvel::sudoku::httpmask {

// The frames are the WebSocket transport's: each Write one binary frame, pings answered from the reading task,
// every frame written whole under one lock, and close 1000 on Close.
using wsStreamConn = vmess::websocketConn;
enum class wsSide { client, server };
std::shared_ptr<wsStreamConn> newWSStreamConn(net::ConnPtr c, wsSide side);

struct wsDialTarget {
  std::string scheme;  // "ws" or "wss"
  std::string urlHost, dialAddr, serverName;
};
std::pair<std::string, std::string> normalizeWSSchemeFromAddress(std::string_view serverAddress, bool tlsEnabled);
Result<wsDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tlsEnabled,
                                           std::string_view hostOverride);

// The browser-like rows and the tunnel words; no Host and no Connection, which the handshake writes itself.
void applyWSHeaders(http::Header* h, std::string_view host);

net::Task<Result<net::ConnPtr>> dialWS(ContextPtr ctx, std::string serverAddress, TunnelDialOptions opts);

// Headers by lower-case name.
bool looksLikeWebSocketUpgrade(const std::map<std::string, std::string>* headers);

// The server's checks of an upgrade request head (the bytes up to and including the blank line); the
// Sec-WebSocket-Accept value on success.
Result<std::string> checkWSUpgradeRequest(std::string_view head);
// The client's checks of a 101 answer: the head's length once it is complete (0 while more is needed), every
// header passed to onHeader in order; onHeader's error ends the check.
struct wsUpgradeReply {
  size_t consumed = 0;
  Error err;
};
wsUpgradeReply checkWSUpgradeReply(std::string_view data, std::string_view key,
                                   const std::function<Error(std::string_view, std::string_view)>& onHeader);

}  // namespace korvel::sudoku::httpmask
