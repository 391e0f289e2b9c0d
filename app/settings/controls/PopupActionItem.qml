// A chip: kind "action" runs its action when tapped; kind "delete" carries a delete button and reacts only to
// it. Both keep 4 beside the label, take taps only within their own size and clip to their rounded shape.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.Controls

Item {
    id: root
    objectName: "popupActionItem"
    property string label
    // The action (a function).
    property var pressHandler: null
    // "action" or "delete".
    property string kind: "action"
    property string avatar
    readonly property bool deleteKind: kind === "delete"
    readonly property color foreground: ControlsLogic.role(Theme.colors, "onSurfaceVariant")

    implicitHeight: 32
    implicitWidth: row.implicitWidth

    Rectangle {
        objectName: "chipSurface"
        anchors.fill: parent
        radius: 8
        antialiasing: true
        color: chip.pressed ? Theme.alpha(ControlsLogic.role(Theme.colors, "primary"), 0.12)
                            : chip.hovered ? Theme.alpha(ControlsLogic.role(Theme.colors, "primary"), 0.08)
                                           : "transparent"
        border.width: 1
        border.color: ControlsLogic.role(Theme.colors, "outlineVariant")
    }
    // The chip's own tap: an action chip only.
    AbstractButton {
        id: chip
        objectName: "chipButton"
        anchors.fill: parent
        enabled: !root.deleteKind
        hoverEnabled: true
        onClicked: if (typeof root.pressHandler === "function") root.pressHandler()
    }
    Row {
        id: row
        height: parent.height
        leftPadding: root.avatar !== "" ? 8 : 8
        rightPadding: root.deleteKind ? 4 : 8
        Text {
            objectName: "chipAvatar"
            visible: root.avatar !== ""
            anchors.verticalCenter: parent.verticalCenter
            text: root.avatar
            font.family: ControlsLogic.iconFamily
            font.pixelSize: 18
            color: root.foreground
        }
        Label {
            objectName: "chipLabel"
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: 4
            rightPadding: 4
            text: root.label
            font.pixelSize: 14
            color: root.foreground
        }
        AbstractButton {
            id: remove
            objectName: "chipDeleteButton"
            visible: root.deleteKind
            anchors.verticalCenter: parent.verticalCenter
            width: 24
            height: 24
            onClicked: if (typeof root.pressHandler === "function") root.pressHandler()
            contentItem: Text {
                text: ControlsLogic.closeIconGlyph
                font.family: ControlsLogic.iconFamily
                font.pixelSize: 18
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: root.foreground
            }
            background: Rectangle {
                radius: 12
                color: remove.pressed ? Theme.alpha(root.foreground, 0.12) : "transparent"
            }
        }
    }
}
