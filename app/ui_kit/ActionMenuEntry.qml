// An entry of an action menu: icon (19, then 16), the label at the menu's font size; insets 16 left, top and
// bottom and 64 right; danger entries on the error colour; disabled ones at 30 % and deaf to clicks.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

AbstractButton {
    id: button
    objectName: "menuEntry"
    required property var entry
    required property Item menu
    readonly property bool danger: entry.danger === true
    enabled: PopupLayout.isEnabled(entry)
    implicitWidth: Math.max(menu.minItemWidth, row.implicitWidth + 16 + 64)
    implicitHeight: row.implicitHeight + 32
    readonly property color inkColor: danger ? "white" : menu.Material.foreground

    background: Rectangle {
        color: button.danger ? button.menu.Material.color(Material.Red) : button.menu.color
        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(0.5, 0.5, 0.5, button.pressed ? 0.2 : (button.hovered ? 0.1 : 0))
        }
    }
    contentItem: Item {
        Row {
            id: row
            x: 16
            y: 16
            spacing: 16
            opacity: button.enabled ? 1 : 77 / 255
            PlainLabel {
                visible: button.entry.icon !== undefined && button.entry.icon !== null && button.entry.icon !== ""
                text: visible ? button.entry.icon : ""
                font.pixelSize: 19
                color: button.inkColor
            }
            PlainLabel {
                objectName: "entryLabel"
                text: button.entry.label
                font.pixelSize: button.menu.fontSize
                color: button.inkColor
            }
        }
    }
}
