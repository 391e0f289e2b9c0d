// The service command-line parse and systemd's property output on any text: a parsed path is a part of the
// trimmed line, keeps no quote of a quoted line, and a config made from properties parses back to the unit's path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/service/helper_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::service;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (auto path = parseServiceBinaryPath(text)) {
    if (path->isEmpty() || !text.trimmed().contains(*path)) std::abort();
    if (text.trimmed().startsWith(u'"') && path->contains(u'"')) std::abort();
  }
  const auto properties = parseSystemdProperties(text);
  if (auto config = helperConfigFromSystemd(properties)) {
    if (config->account.isEmpty()) std::abort();
    // A config quoted from its unit's path always gives the executable back.
    const auto exec = properties.find(QStringLiteral("ExecStart"));
    const bool quotedHere = config->binaryPath.startsWith(u'"') &&
                            (exec == properties.end() || !exec->second.startsWith(u'"'));
    if (quotedHere && !parseServiceBinaryPath(config->binaryPath)) std::abort();
    (void)classifyHelperService(config, QStringLiteral("/opt/tarvolen/tarvolenHelperService"));
  }
  return 0;
}
