// The pure pieces of the group editor: where a row sits when marked rows count as gone, the form's fields as text
// (a text field keeps "" apart from absent, a number field maps "" to absent), and the member lists' edits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/models/enums.h"
#include "app/models/profile.h"
#include "app/models/record.h"

namespace tarvolen::editors {

// Row `i` of `names` when the rows named in `marked` are leaving: a marked row is `middle`, and the count of the
// visible rows takes the set's size.
models::ItemPosition itemPositionSkippingMarked(int i, const std::vector<std::string>& names,
                                                const std::vector<std::string>& marked);
// The same for every row at once, in one pass (a list's rebuild).
std::vector<models::ItemPosition> itemPositionsSkippingMarked(const std::vector<std::string>& names,
                                                              const std::vector<std::string>& marked);
// The row of a plain list of `count` rows.
models::ItemPosition listItemPosition(int index, int count);
QString itemPositionName(models::ItemPosition p);

enum class GroupTextField { name, filter, excludeFilter, excludeType, expectedStatus, url };
enum class GroupNumberField { maxFailedTimes, interval };
enum class GroupSwitchField { hidden, disableUDP, lazy, includeAllProxies, includeAllProviders };

// Limits of the form's fields.
int groupTextFieldLimit(GroupTextField f);
inline constexpr int kGroupNumberFieldLimit = 10;

QString groupTextOf(const models::ProxyGroup& g, GroupTextField f);
// The text as typed: "" stays an empty text (the name is never trimmed).
models::ProxyGroup withGroupText(models::ProxyGroup g, GroupTextField f, const QString& text);
QString groupNumberOf(const models::ProxyGroup& g, GroupNumberField f);
// Digits only, at most 10; "" is absent; anything else (or too big a value) leaves the group as it is.
models::ProxyGroup withGroupNumber(models::ProxyGroup g, GroupNumberField f, const QString& text);
bool groupSwitchOf(const models::ProxyGroup& g, GroupSwitchField f);
// The negation of what the switch shows (absent counts as off).
models::ProxyGroup withGroupSwitchFlipped(models::ProxyGroup g, GroupSwitchField f);

// The member lists: `proxies` or `use`, absent reading as empty.
enum class MemberList { proxies, use };
std::vector<std::string> membersOf(const models::ProxyGroup& g, MemberList which);
models::ProxyGroup withMembers(models::ProxyGroup g, MemberList which, std::vector<std::string> names);
// Every occurrence of a marked name goes, order kept.
std::vector<std::string> withoutMarked(const std::vector<std::string>& names, const std::vector<std::string>& marked);

}  // namespace tarvolen::editors
