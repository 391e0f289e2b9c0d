// A 34 by 34 image on its radius-14 tile.
import QtQuick
import QtQuick.Controls.Material

Rectangle {
    id: tile
    objectName: "logoTile"
    property url source
    width: 34 + 2 * padding
    height: width
    property real padding: 6
    radius: 14
    color: Qt.rgba(tile.Material.accent.r, tile.Material.accent.g, tile.Material.accent.b, 0.12)
    Image {
        objectName: "logoTileImage"
        anchors.centerIn: parent
        width: 34
        height: 34
        sourceSize: Qt.size(68, 68)
        fillMode: Image.PreserveAspectFit
        source: tile.source
    }
}
