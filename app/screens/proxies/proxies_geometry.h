// The proxies page's measurements, all known before anything is drawn: card and header heights, the rows and
// gaps of the one-list style with the scroll offset of every group header, the pinned header for a scroll
// position, and the scroll targets of the locate and keep-in-view actions. The views only apply them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/core_data.h"
#include "app/models/enums.h"

namespace tarvolen::ui_kit {
class TextMetrics;
}

namespace tarvolen::screens::proxies {

inline constexpr double kGap = 8;
inline constexpr double kListPadding = 16;

// The line heights a card is made of.
struct CardLineHeights {
  double bodyMedium = 0;
  double bodySmall = 0;
  double labelSmall = 0;
};
CardLineHeights cardLineHeights(ui_kit::TextMetrics& metrics);

// Two body lines, 8, a small line, 8 and 4; one body line less for min, a label line and 6 more for expand.
double proxyCardHeight(models::ProxyCardType type, const CardLineHeights& lines);
// titleMedium + bodyMedium + 26.
double groupHeaderHeight(ui_kit::TextMetrics& metrics);

// Where the row of the node at `index` starts in a grid of `columns` (rows − 1 gaps of 8 before it; −8 for the
// first row).
double selectedProxyScrollOffset(std::int64_t index, std::int64_t columns, double cardHeight);
// The position of the group's selected node among `nodes`, 0 when it is not there.
std::int64_t selectedProxyIndex(const std::vector<models::Proxy>& nodes, const std::optional<std::string>& selected);

// The tab grid's locate target: 16 above the selected row, at most the scroll extent; none when it cannot scroll.
std::optional<double> tabLocateTarget(double selectedOffset, double maxExtent);
// The tab strip keeps 32 at its right end while its tabs overflow (room for the chooser button), else 16.
bool tabStripOverflows(double maxExtent);
double tabStripRightMargin(bool overflow);

// One item of the one-list style.
enum class ListItemKind { header, gap, row };
struct ListItem {
  ListItemKind kind = ListItemKind::gap;
  int group = 0;       // index among the shown groups
  int firstNode = 0;   // a row: its first node's index in the group
  int nodeCount = 0;   // a row: its cards (the rest of the row is empty cells)
  double extent = kGap;
  friend bool operator==(const ListItem&, const ListItem&) = default;
};
struct ListLayout {
  std::vector<ListItem> items;
  std::vector<double> itemOffsets;    // where each item starts (the list's own top padding not counted)
  std::vector<double> headerOffsets;  // entry i: where group i's header starts
  double totalExtent = 0;
};
// Per group: its header, a gap, and when unfolded its nodes in rows of `columns`, each followed by a gap.
ListLayout buildListLayout(const std::vector<models::Group>& groups, const models::Set<std::string>& unfolded,
                           std::int64_t columns, double headerHeight, double cardHeight);
// The scroll extent of the list (its padding of 16 above and below included) in a view `viewport` high.
double listMaxExtent(const ListLayout& layout, double viewport);
// The item that shows the scroll position `p` (the last one for a position past the end; 0 for none).
int itemAtOffset(const ListLayout& layout, double p);

// −1 without offsets or above the first, the last index at or past the last, else i with o[i] <= p < o[i+1].
int findHeaderIndex(const std::vector<double>& offsets, double p);

// The pinned header: which group's and how far the next header pushes it up.
struct HeaderSelectorState {
  double offset = 0;
  int currentIndex = -1;
  friend bool operator==(const HeaderSelectorState&, const HeaderSelectorState&) = default;
};
HeaderSelectorState stickyHeaderAt(const std::vector<double>& offsets, double p, double headerHeight);

// Where a header starts among the shown groups: 0 when the list cannot scroll, the first header's offset for a
// group not shown.
double groupHeaderOffset(const ListLayout& layout, const std::vector<models::Group>& groups,
                         const std::string& groupName, double maxExtent);
// The jump that brings a header at `top` into a view at `p` of `viewport`: none when it is wholly visible.
std::optional<double> keepGroupHeaderVisible(double p, double viewport, double top, double headerHeight,
                                             double maxExtent);
// The list's locate target: the header, 8, then the selected node's row, within the scroll extent.
double listLocateTarget(double headerOffset, double selectedOffset, double maxExtent);

}  // namespace tarvolen::screens::proxies
