/*
 * Turns the JSON text of a delay test into TestDelayParams and a Delay back into JSON, and refuses
 * chains that cannot be tested. Decoding stops at the first field whose reader reports an error.
 * The same trimming and lower-casing serve chainRefusal and the code that builds the chain proxy,
 * so both see the same type and server.
 */
#include "core/host/delay_params.h"

#include <boost/json/serialize.hpp>
#include <cctype>

namespace tarvolen::core {

namespace {

// Returns a view into s, so the source must outlive it. For " ab " first is 1 and the last
// non-blank is 2, giving a length of 2; text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

Result<ChainProxyParams> decodeChain(const json::value& v) {
  if (!v.is_object()) return korvel::Fail(typeError(v, "field chain-proxy of type ChainProxyParams"));
  const auto& o = v.get_object();
  ChainProxyParams c;
  if (auto e = readBool(o, "enabled", &c.enabled)) return korvel::Fail(e);
  if (auto e = readText(o, "type", &c.type)) return korvel::Fail(e);
  if (auto e = readText(o, "server", &c.server)) return korvel::Fail(e);
  if (auto e = readInt(o, "port", &c.port)) return korvel::Fail(e);
  if (auto e = readText(o, "username", &c.username)) return korvel::Fail(e);
  if (auto e = readText(o, "password", &c.password)) return korvel::Fail(e);
  return c;
}

}  // namespace

Result<TestDelayParams> decodeTestDelayParams(std::string_view text) {
  auto o = parseObject(text, "TestDelayParams");
  if (!o) return korvel::Fail(o.error());
  TestDelayParams p;
  if (auto e = readText(*o, "proxy-name", &p.proxyName)) return korvel::Fail(e);
  if (auto e = readText(*o, "test-url", &p.testURL)) return korvel::Fail(e);
  if (auto e = readInt(*o, "timeout", &p.timeout)) return korvel::Fail(e);
  // Without this field chainProxy stays empty, and the proxy is tested on its own.
  if (const json::value* c = findField(*o, "chain-proxy")) {
    auto chain = decodeChain(*c);
    if (!chain) return korvel::Fail(chain.error());
    p.chainProxy = std::move(*chain);
  }
  return p;
}

json::object delayToJson(const Delay& d) {
  json::object o;
  o.reserve(3);
  o.emplace("url", d.url);
  o.emplace("name", d.name);
  o.emplace("value", d.value);
  return o;
}

std::string encodeDelay(const Delay& d) { return json::serialize(delayToJson(d)); }

std::string chainType(std::string_view type) {
  std::string out(trimmed(type));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can have as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives the first reason that applies. The default port 0 is refused, while a type of " SOCKS5 "
// passes because it is normalised before the comparison.
std::optional<std::string> chainRefusal(std::string_view proxyName, const ChainProxyParams& chain) {
  if (!chain.enabled) return "chain proxy is disabled";
  if (trimmed(chain.server).empty()) return "chain proxy has no server";
  if (chain.port < 1 || chain.port > 65535) return "chain proxy port " + std::to_string(chain.port) + " out of range";
  const std::string type = chainType(chain.type);
  if (type != "http" && type != "socks5") return "chain proxy type " + type + " is not http or socks5";
  if (proxyName == kUserExitName || proxyName == kNodeHopName) return std::string(proxyName) + " cannot lead a chain";
  return std::nullopt;
}

std::string trimBlanks(std::string_view s) { return std::string(trimmed(s)); }

}  // namespace tarvolen::core
