// A title-bar button of the sheet frame: filled tonal in a bottom sheet, a standard icon button elsewhere.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ToolButton {
    id: button
    property bool tonal: false
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    width: 40
    height: 40
    padding: 0
    font.pixelSize: 16
    background: Rectangle {
        radius: 20
        color: button.tonal ? Qt.rgba(button.Material.accent.r, button.Material.accent.g, button.Material.accent.b, 0.18)
                            : (button.hovered ? Qt.rgba(0.5, 0.5, 0.5, 0.12) : "transparent")
    }
}
