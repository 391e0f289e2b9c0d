// One key cap of a hotkey: a filled card with the key's label in a 16-point font; pressing it does nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Rectangle {
    id: chip
    objectName: "hotkeyKeyChip"
    property string label
    implicitWidth: text.implicitWidth + 24
    implicitHeight: text.implicitHeight + 16
    radius: 12
    color: Material.theme === Material.Dark ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(0, 0, 0, 0.06)
    Label {
        id: text
        anchors.centerIn: parent
        text: chip.label
        font.pointSize: 16
    }
}
