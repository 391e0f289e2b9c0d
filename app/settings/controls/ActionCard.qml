// A plain card of one row: the label and a trailing icon (a forward arrow), tapping runs the action. The card
// keeps 16 from the sides and 4 from the top and bottom of its slot.
import QtQuick
import QtQuick.Controls
import Tarvolen.Controls

Item {
    id: root
    objectName: "actionCard"
    property string label
    // The tap (a function).
    property var tapHandler: null
    property string trailingIcon: ControlsLogic.forwardIconGlyph
    property real trailingIconSize: 18

    implicitHeight: card.implicitHeight + 8
    implicitWidth: card.implicitWidth + 32

    CommonCard {
        id: card
        x: 16
        y: 4
        width: root.width - 32
        height: root.height - 8
        radius: 18
        pressHandler: root.tapHandler
        implicitHeight: Math.max(labelText.implicitHeight, icon.implicitHeight) + 32
        Item {
            width: card.width
            height: card.height
            Label {
                id: labelText
                objectName: "actionCardLabel"
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 32 - icon.width - 8
                text: root.label
                elide: Text.ElideRight
                font.pixelSize: 16
                color: card.foreground
            }
            Text {
                id: icon
                objectName: "actionCardIcon"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: root.trailingIcon
                font.family: ControlsLogic.iconFamily
                font.pixelSize: root.trailingIconSize
                color: card.foreground
            }
        }
    }
}
