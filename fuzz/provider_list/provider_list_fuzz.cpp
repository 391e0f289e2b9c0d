// Input: any bytes as the getExternalProviders reply. A list that reads gives items that hold together: one item
// per record of each kind in order, Sync only for HTTP, a count shown only when it is not 0 and never without a
// time, a usage line only with a total and a usage share within 0..1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <QDateTime>

#include <boost/json.hpp>

#include "app/models/core_data.h"
#include "app/screens/proxies/providers_page_state.h"

namespace json = boost::json;
namespace models = tarvolen::models;
namespace proxies = tarvolen::screens::proxies;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const json::value v = json::parse(in, ec);
  if (ec || !v.is_array()) return 0;
  std::vector<models::ExternalProvider> list;
  for (const auto& entry : v.get_array()) {
    auto p = models::externalProviderFromJson(entry);
    if (!p) return 0;  // the client refuses the whole reply
    list.push_back(*p);
  }
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1767225600000);  // 2026-01-01
  std::size_t shown = 0;
  for (const QString& type : {QStringLiteral("Proxy"), QStringLiteral("Rule")}) {
    const auto items = proxies::providerItems(list, type, nullptr, now);
    std::size_t k = 0;
    for (const auto& p : list) {
      if (QString::fromStdString(p.type) != type) continue;
      check(k < items.size());
      const auto& item = items[k++];
      check(item.name == QString::fromStdString(p.name));
      check(item.canSync == (p.vehicleType == "HTTP"));
      check(!item.updating);
      const bool timed = p.updateAt.millisecondsSinceEpoch() > 0;
      check(item.infoLine.isEmpty() != timed);
      check(item.infoLine.contains(QStringLiteral("  ·  ")) == (timed && p.count != 0));
      check(item.hasUsage == (p.subscriptionInfo && p.subscriptionInfo->total != 0));
      check(item.usage >= 0 && item.usage <= 1);
    }
    check(k == items.size());
    shown += items.size();
  }
  check(shown <= list.size());
  return 0;
}
