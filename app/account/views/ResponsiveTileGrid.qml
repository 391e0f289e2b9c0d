// Tiles in two columns from 330 px on, else one, each given exactly a column's width; 12 px between columns and
// `runSpacing` (0 for 12) between rows.
import QtQuick
import Tarvolen.Account.Views

Grid {
    id: grid
    objectName: "responsiveTileGrid"
    property real runSpacing: 0
    readonly property real tileWidth: AccountViews.tileWidth(width)
    columns: AccountViews.tileColumns(width)
    columnSpacing: 12
    rowSpacing: AccountViews.runSpacing(runSpacing)
    onTileWidthChanged: grid.fit()
    onChildrenChanged: grid.fit()
    function fit() {
        for (let i = 0; i < grid.children.length; ++i)
            grid.children[i].width = grid.tileWidth
    }
}
