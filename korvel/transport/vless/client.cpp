/*
 * Wraps a connection for one VLESS destination and, when the addons select the XRV flow, puts a
 * vision connection on top of it.
 */
#include "korvel/transport/vless/vision/vision.h"
#include "korvel/transport/vless/vless.h"

namespace korvel::vless {

Result<net::ConnPtr> Client::StreamConn(net::ConnPtr conn, const DstAddr& dst) const {
  auto c = newConn(conn, dst);
  if (addons_ && addons_->flow() == XRV) {
    auto v = vision::NewConn(c, std::move(conn), uuid_);
    if (!v) return Fail(v.error());
    return net::ConnPtr(std::move(*v));
  }
  return net::ConnPtr(std::move(c));
}

}  // namespace korvel::vless
