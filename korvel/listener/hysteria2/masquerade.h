// What web requests that are no successful authentication see: files below a directory, or a site behind a
// reverse proxy whose connections go through the tunnel.
#pragma once

#include <string>

#include "korvel/component/http/server.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::listener::hysteria2 {

// The file below root that a request path names, or none when the cleaned path leaves root (".." or a link out).
std::optional<std::string> resolveUnder(const std::string& root, std::string_view requestPath);

::korvel::http::Handler NewFileMasquerade(std::string root);
::korvel::http::Handler NewProxyMasquerade(constant::TunnelPtr tunnel, std::string scheme, std::string hostport,
                                 std::string pathPrefix, std::string query);

// From the "masquerade" URL: "parse masquerade URL: ..." and "unknown masquerade URL scheme: ..." errors; an
// empty text gives no handler.
Result<::korvel::http::Handler> NewMasquerade(const std::string& url, constant::TunnelPtr tunnel);

}  // namespace korvel::listener::hysteria2
