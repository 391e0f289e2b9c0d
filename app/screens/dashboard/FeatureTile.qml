// One tile of the Features panel: icon and title, then a switch (a 22 px ring while busy), a value or a chevron.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Rectangle {
    id: tile
    property string icon
    property string title
    property string subtitle
    property bool isSwitch: false
    property bool checked: false
    property bool busy: false
    property string value
    property bool hasValue: false
    signal tapped()
    signal toggled(bool value)
    radius: 16
    color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
    ToolTip.visible: subtitle.length > 0 && hover.hovered
    ToolTip.text: subtitle
    HoverHandler { id: hover }
    // Drawn and tapped by hand: assistive tools get it as a named button.
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: if (!tile.isSwitch) tile.tapped()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        RowLayout {
            Label { text: tile.icon; color: tile.Material.accent }
            Label { Layout.fillWidth: true; text: tile.title; elide: Text.ElideRight; font.bold: true }
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Item { Layout.fillWidth: true }
            Switch {
                objectName: "tileSwitch"
                visible: tile.isSwitch && !tile.busy
                checked: tile.checked
                onToggled: tile.toggled(checked)
            }
            BusyIndicator {
                objectName: "tileBusy"
                visible: tile.isSwitch && tile.busy
                running: visible
                implicitWidth: 22
                implicitHeight: 22
            }
            Label {
                objectName: "tileValue"
                visible: !tile.isSwitch && tile.hasValue
                text: tile.value
                elide: Text.ElideRight
            }
            Label { visible: !tile.isSwitch && !tile.hasValue; text: "›"; font.pixelSize: 18 }
        }
    }
    TapHandler { enabled: !tile.isSwitch; onTapped: tile.tapped() }
}
