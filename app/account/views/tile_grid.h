// The account pages' tile grid: two columns from 330 px on (or for a width that is not a number), else one; 12 px
// between columns.
#pragma once

namespace tarvolen::account {

int tileGridColumns(double width);
double tileGridTileWidth(double width);
// A run spacing of 0 means 12 px.
inline double tileGridRunSpacing(double runSpacing) { return runSpacing == 0 ? 12 : runSpacing; }

}  // namespace tarvolen::account
