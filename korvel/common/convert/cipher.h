// Which Shadowsocks methods the cipher engine takes, and whether a 2022 method's password holds valid keys.
#pragma once

#include <span>
#include <string_view>

namespace korvel::convert {

// Every method name the cipher engine knows, in its order ("not supported yet" ones included).
std::span<const std::string_view> ShadowsocksMethods();

// True when the engine would build a cipher from the method and password.
bool ShadowsocksCipherAccepted(std::string_view method, std::string_view password);

}  // namespace korvel::convert
