// The server side of SOCKS version 4 and its 4a extension (destination given as a host name). Only CONNECT
// is served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvel/common/net/conn.h"

namespace korvel::auth {
class Authenticator;
}

namespace korvel::socks4 {

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t RequestGranted = 90;
inline constexpr uint8_t RequestIdentdMismatched = 93;
// The longest user id or host name before its NUL.
inline constexpr size_t MaxFieldLen = 256;

const Error& ErrVersionMismatched();     // "version code mismatched"
const Error& ErrCommandNotSupported();   // "command not supported"
const Error& ErrRequestIdentdMismatched();
const Error& ErrDataTooLong();           // "readUntilNull: data too long"

struct ServerResult {
  std::string Addr;  // "host:port"
  uint8_t Command = 0;
  std::string User;
};

// With an authenticator a client is admitted only under the name of a user whose password is empty (result 93
// otherwise). A command other than CONNECT fails and comes back in the error's result as well.
net::Task<Result<ServerResult>> ServerHandshake(net::Conn& rw, std::shared_ptr<const auth::Authenticator> authenticator,
                                                uint8_t* command = nullptr);

}  // namespace korvel::socks4
