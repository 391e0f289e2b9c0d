// The texts and orders the node dialog and its tiles show: the halved delay, a node name's region flag, the
// filtered and sorted nodes of a group and a group's description.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/models/core_data.h"

namespace tarvolen::screens::dashboard {

enum class NodeSortMode { defaultOrder, latency, name };

// 0 and failures as they are; a measured delay halved, halves away from zero, at least 1.
std::int64_t displayDelay(std::int64_t delay);
// The flag emoji of the region a node name names, or "" (also when the name already holds a flag). Results are
// remembered per name.
QString regionFlagOf(const QString& name);
// The flag computed afresh, without the memo.
QString computeRegionFlag(const QString& name);
// "<title> → <chain name>" when the chain applies and the title is not empty, else the title.
QString appendChainProxyName(bool applies, const QString& chainName, const QString& nodeText);

using DelayLookup = std::function<std::optional<std::int64_t>(const std::string& name)>;
// The nodes whose lower-cased name holds the trimmed lower-cased search, without failed ones when `hideUnavailable`
// (never tested and running ones stay), in group order or stably by lower-cased name or by latency (measured
// ascending, then running, never tested and failed).
std::vector<models::Proxy> filterAndSortNodes(const std::vector<models::Proxy>& nodes, const DelayLookup& delays,
                                              bool hideUnavailable, const QString& search, NodeSortMode mode);
// The default-exit text for the first visible group (or one named like the dialog's title), else its type's text.
QString groupTypeDescription(const models::Group& group, bool isFirst);

}  // namespace tarvolen::screens::dashboard
