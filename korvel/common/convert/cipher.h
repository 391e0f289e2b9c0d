// Which Shadowsocks methods the cipher engine takes, and whether a 2022 method's password holds valid keys.
#pragma once

#include <string_view>

namespace korvel::convert {

// True when the engine would build a cipher from the method and password.
bool ShadowsocksCipherAccepted(std::string_view method, std::string_view password);

}  // namespace korvel::convert
