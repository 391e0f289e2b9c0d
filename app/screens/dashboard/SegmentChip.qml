// A selectable chip of the dialog's group row.
import QtQuick
import QtQuick.Controls.Material

Rectangle {
    id: chip
    property string label
    property bool selected: false
    signal tapped()
    implicitHeight: Math.max(36, text.implicitHeight + 12)
    implicitWidth: text.implicitWidth + 24
    radius: height / 2
    color: selected ? Qt.rgba(chip.Material.accent.r, chip.Material.accent.g, chip.Material.accent.b, 0.22)
                    : "transparent"
    Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.OutCubic } }
    Text {
        id: text
        anchors.centerIn: parent
        width: Math.min(implicitWidth, 220)
        text: chip.label
        maximumLineCount: 2
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        font.weight: chip.selected ? Font.Bold : Font.Medium
        color: chip.selected ? chip.Material.foreground : chip.Material.hintTextColor
    }
    TapHandler { onTapped: chip.tapped() }
    Accessible.role: Accessible.Button
    Accessible.name: chip.label
    Accessible.checkable: true
    Accessible.checked: chip.selected
    Accessible.focusable: true
    Accessible.onPressAction: chip.tapped()
}
