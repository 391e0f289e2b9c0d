// A menu panel: entries {label, onPressed, icon, danger, children}; an entry with children opens its sub-list in
// place (a cross-fade of 250 ms) with a back arrow; a leaf closes the popup first, then runs its action; an entry
// with neither is faded and ignores clicks.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Rectangle {
    id: menu
    objectName: "actionMenu"
    property var items: []
    property real minItemWidth: 200
    property real itemInset: 16
    property real fontSize: 15
    signal closeRequested()
    radius: 14
    color: Material.dialogColor
    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.18)
    clip: true
    implicitWidth: level.implicitWidth
    width: implicitWidth
    implicitHeight: level.implicitHeight
    Behavior on implicitHeight { NumberAnimation { duration: 250; easing.type: Easing.Linear } }

    ActionMenuList {
        id: level
        objectName: "menuRoot"
        items: menu.items
        menu: menu
        width: menu.width
    }
}
