// A tonal icon button (a spinner while busy) with its caption below on wide layouts; the caption is its tooltip.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Column {
    id: root
    property string icon
    property string caption
    property bool busy: false
    property bool showCaption: false
    property bool enabledAction: true
    signal pressed()
    spacing: 2
    RoundButton {
        id: button
        anchors.horizontalCenter: parent.horizontalCenter
        width: 40
        height: 40
        enabled: root.enabledAction && !root.busy
        text: root.busy ? "" : root.icon
        flat: false
        ToolTip.visible: hovered
        ToolTip.text: root.caption
        onClicked: root.pressed()
        // The caption names the icon-only button.
        Accessible.name: root.caption
        Accessible.onPressAction: if (enabled) clicked()
        BusyIndicator {
            anchors.centerIn: parent
            width: 18
            height: 18
            running: root.busy
            visible: root.busy
        }
    }
    Text {
        visible: root.showCaption
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.caption
        font.pixelSize: 11
        color: root.Material.foreground
    }
}
