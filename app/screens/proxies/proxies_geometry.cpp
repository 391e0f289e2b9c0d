/*
 * Turns line heights, groups and scroll positions into plain numbers and keeps no state between
 * calls. buildListLayout stacks headers, gaps and rows once, and the lookups by scroll position
 * and the list's scroll targets then work from the offsets it recorded. The offsets leave out the
 * list's top padding, and the binary searches need them in ascending order.
 */
#include "app/screens/proxies/proxies_geometry.h"

#include <algorithm>
#include <cmath>

#include "app/settings/controls/grid_helpers.h"
#include "app/ui_kit/metrics/text_metrics.h"

namespace tarvolen::screens::proxies {

CardLineHeights cardLineHeights(ui_kit::TextMetrics& metrics) {
  return {metrics.bodyMediumHeight(), metrics.bodySmallHeight(), metrics.labelSmallHeight()};
}

double proxyCardHeight(models::ProxyCardType type, const CardLineHeights& lines) {
  // The fixed part is 28, so line heights of 20, 16 and 12 give 84 for shrink, 64 for min and 102
  // for expand.
  const double base = 2 * lines.bodyMedium + 16 + lines.bodySmall + 8 + 4;
  switch (type) {
    case models::ProxyCardType::min: return base - lines.bodyMedium;
    case models::ProxyCardType::shrink: return base;
    case models::ProxyCardType::expand: break;
  }
  return base + lines.labelSmall + 6;
}

double groupHeaderHeight(ui_kit::TextMetrics& metrics) {
  return metrics.titleMediumHeight() + metrics.bodyMediumHeight() + 26;
}

double selectedProxyScrollOffset(std::int64_t index, std::int64_t columns, double cardHeight) {
  // A column count of 0 or less is taken as 1, which avoids a division by zero. Index 7 in 3
  // columns of cards 84 high is row 2 and gives 2 * 84 + 8 = 176.
  const std::int64_t rows = index / std::max<std::int64_t>(1, columns);
  return static_cast<double>(rows) * cardHeight + static_cast<double>(rows - 1) * kGap;
}

std::int64_t selectedProxyIndex(const std::vector<models::Proxy>& nodes, const std::optional<std::string>& selected) {
  if (!selected) return 0;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].name == *selected) return static_cast<std::int64_t>(i);
  return 0;
}

std::optional<double> tabLocateTarget(double selectedOffset, double maxExtent) {
  // Written as a negation so that a NaN extent also yields no target.
  if (!(maxExtent > 0)) return std::nullopt;
  return std::min(selectedOffset + 16, maxExtent);
}

bool tabStripOverflows(double maxExtent) { return maxExtent > 0; }
double tabStripRightMargin(bool overflow) { return overflow ? 32 : 16; }

ListLayout buildListLayout(const std::vector<models::Group>& groups, const models::Set<std::string>& unfolded,
                           std::int64_t columns, double headerHeight, double cardHeight) {
  ListLayout out;
  double at = 0;
  auto add = [&](ListItem item) {
    out.itemOffsets.push_back(at);
    at += item.extent;
    out.items.push_back(item);
  };
  // With a header of 60, cards of 84 and 2 columns, an unfolded first group of 3 nodes has its
  // header at 0 and rows at 68 and 160, and the next header starts at 252.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const int group = static_cast<int>(g);
    out.headerOffsets.push_back(at);
    add({ListItemKind::header, group, 0, 0, headerHeight});
    add({ListItemKind::gap, group, 0, 0, kGap});
    if (!unfolded.contains(groups[g].name)) continue;
    const auto& nodes = groups[g].all.items();
    int first = 0;
    for (const auto row : settings::chunkIterable(nodes, columns)) {
      add({ListItemKind::row, group, first, static_cast<int>(row.size()), cardHeight});
      add({ListItemKind::gap, group, 0, 0, kGap});
      first += static_cast<int>(row.size());
    }
  }
  out.totalExtent = at;
  return out;
}

double listMaxExtent(const ListLayout& layout, double viewport) {
  return std::max(0.0, layout.totalExtent + 2 * kListPadding - viewport);
}

int itemAtOffset(const ListLayout& layout, double p) {
  const auto& o = layout.itemOffsets;
  if (o.empty()) return 0;
  const auto it = std::upper_bound(o.begin(), o.end(), p);
  // upper_bound finds the first item that starts after p, so the one before it holds p; a position
  // exactly on a start belongs to the item starting there.
  return it == o.begin() ? 0 : static_cast<int>(it - o.begin()) - 1;
}

int findHeaderIndex(const std::vector<double>& offsets, double p) {
  if (offsets.empty() || p < offsets.front()) return -1;
  if (p >= offsets.back()) return static_cast<int>(offsets.size()) - 1;
  const auto it = std::upper_bound(offsets.begin(), offsets.end(), p);
  return static_cast<int>(it - offsets.begin()) - 1;
}

HeaderSelectorState stickyHeaderAt(const std::vector<double>& offsets, double p, double headerHeight) {
  const int i = findHeaderIndex(offsets, p);
  double offset = 0;
  if (i + 1 <= static_cast<int>(offsets.size()) - 1) {
    const double next = offsets[static_cast<std::size_t>(i + 1)];
    // The push begins once the next header is within one header and a gap of the top: with that
    // header at 252 and a height of 60, start is 184 and p = 200 gives an offset of 16.
    const double start = next - headerHeight - kGap;
    if (start < p && p < next) offset = p - start;
  }
  return {std::max(0.0, offset), i};
}

double groupHeaderOffset(const ListLayout& layout, const std::vector<models::Group>& groups,
                         const std::string& groupName, double maxExtent) {
  if (!(maxExtent > 0) || layout.headerOffsets.empty()) return 0;
  for (std::size_t i = 0; i < groups.size() && i < layout.headerOffsets.size(); ++i)
    if (groups[i].name == groupName) return layout.headerOffsets[i];
  return layout.headerOffsets.front();
}

std::optional<double> keepGroupHeaderVisible(double p, double viewport, double top, double headerHeight,
                                             double maxExtent) {
  const double bottom = top + headerHeight;
  if (p <= top && bottom <= p + viewport) return std::nullopt;
  double target;
  if (bottom <= p) {
    target = top;
  } else {
    // This target leaves 24 free under the header. With p 100, a viewport of 300 and a height of
    // 60, a header at 380 compares 340 with 20 and gets 164, while one at 80 compares 40 with 320
    // and goes to 80.
    const double below = bottom - viewport + 24;
    if (top >= p + viewport)
      target = below;
    else
      target = std::abs(bottom - p) >= std::abs(p + viewport - top) ? below : top;
  }
  return std::clamp(target, 0.0, std::max(0.0, maxExtent));
}

double listLocateTarget(double headerOffset, double selectedOffset, double maxExtent) {
  // The header's height is left out of the sum, so the row lands one header and a gap below the
  // target.
  return std::clamp(headerOffset + kGap + selectedOffset, 0.0, std::max(0.0, maxExtent));
}

}  // namespace tarvolen::screens::proxies
