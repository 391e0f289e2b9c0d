// A real ping from the host: an ICMP datagram socket to one destination, pinned to the outgoing interface by the
// dialer's control step. The kernel picks the echo identifier of the socket; the stack maps it back.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include <boost/asio/generic/datagram_protocol.hpp>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/dialer/netdialer.h"

namespace korvel::listener::sing_tun {

// Read runs on Strand() only; Send and Close move onto it, so the socket is never used from two threads at once.
class PingRoute : public std::enable_shared_from_this<PingRoute> {
 public:
  static Result<std::shared_ptr<PingRoute>> Open(const IP& destination, const dialer::ControlFn& control);
  ~PingRoute();
  const IP& Destination() const { return dst_; }
  // icmp: the echo request's ICMP header and data.
  Error Send(std::span<const uint8_t> icmp);
  // The next echo reply's ICMP header and data.
  net::Task<Result<std::vector<uint8_t>>> Read();
  void Close();
  const boost::asio::any_io_executor& Strand() const { return strand_; }

 private:
  explicit PingRoute(IP dst);
  IP dst_;
  boost::asio::any_io_executor strand_;
  boost::asio::generic::datagram_protocol::socket sock_;
};

}  // namespace korvel::listener::sing_tun
