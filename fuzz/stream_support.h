// What the stream fuzz targets share: a connection that yields the fuzzer's bytes a few at a time and keeps what
// is written, a tunnel that stands in for the real one, and a way to run a task to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/conn.h"
#include "korvel/constant/iface/tunnel.h"
#include "tests/support/scripted_conn.h"

namespace korvel::fuzzsupport {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] inline const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), RAND_status(), true);

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
T run(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

using ScriptedConn = ::testsupport::ScriptedConn;

// A tunnel with no proxies and no NAT table; the target says what becomes of streams and packets.
class StandInTunnel : public constant::Tunnel {
 public:
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
};

}  // namespace korvel::fuzzsupport
