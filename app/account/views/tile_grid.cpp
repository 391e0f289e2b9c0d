/*
 * Picks the number of tile columns for a width and shares what the gaps leave among them.
 */
#include "app/account/views/tile_grid.h"

#include <cmath>

namespace tarvolen::account {

int tileGridColumns(double width) { return std::isnan(width) || width >= 330 ? 2 : 1; }

double tileGridTileWidth(double width) {
  // One column has no gap; 342 px gives two columns of (342 - 12) / 2 = 165 px.
  const int columns = tileGridColumns(width);
  return (width - 12.0 * (columns - 1)) / columns;
}

}  // namespace tarvolen::account
