// Any body as a lookup answer: each row's parser takes exactly the answers whose two keys hold text, and gives
// that text; the flag of any code is the code itself or one pair of regional indicators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <QString>
#include <QUrl>
#include <boost/json/parse.hpp>

#include "app/state/http/ip_lookup.h"
#include "app/state/http/ip_lookup_table.h"

namespace st = tarvolen::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (!ec && value.is_object()) {
    const auto& body = value.as_object();
    std::vector<QUrl> origins(st::kIpLookupRows.size(), QUrl(QStringLiteral("https://lookup.test")));
    const auto table = st::ipLookupTable(origins);
    if (table.size() != st::kIpLookupRows.size()) std::abort();
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto& row = st::kIpLookupRows[i];
      const auto* ip = body.if_contains(row.ipKey);
      const auto* cc = body.if_contains(row.countryKey);
      const bool readable = ip && cc && ip->is_string() && cc->is_string();
      const auto info = table[i].parse(body);
      if (info.has_value() != readable) std::abort();
      if (info && (info->ip != std::string_view(ip->as_string()) ||
                   info->countryCode != std::string_view(cc->as_string())))
        std::abort();
    }
  }
  const QString code = QString::fromUtf8(text.data(), static_cast<qsizetype>(size));
  const QString flag = st::countryFlag(code);
  if (flag != code) {
    const auto cps = flag.toUcs4();
    if (cps.size() != 2) std::abort();
    for (char32_t c : cps)
      if (c < 0x1F1E6 || c > 0x1F1FF) std::abort();
  }
  return 0;
}
