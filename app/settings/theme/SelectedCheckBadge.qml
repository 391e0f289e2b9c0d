// The check over a selected swatch: a circle in inversePrimary holding a 16 check mark, inset 4.
import QtQuick
import Tarvolen.Style
import Tarvolen.UiKit

Rectangle {
    id: badge
    objectName: "selectedCheckBadge"
    property var colors: Theme.colors
    width: 24
    height: 24
    radius: 12
    color: colors.inversePrimary !== undefined ? colors.inversePrimary
                                               : (colors.onPrimary !== undefined ? colors.onPrimary : "white")
    Behavior on color { ColorAnimation { duration: 200 } }
    Text {
        anchors.centerIn: parent
        text: "\u2713"
        font.pixelSize: 16
        color: badge.colors.primary !== undefined ? badge.colors.primary : "black"
    }
}
