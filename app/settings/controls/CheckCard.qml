// A filled card of one row: the title and, at the end, a 24 x 24 round check box showing the selection; the card's
// tap and the box's change each report through their own handler. It keeps 16 from the sides and 4 from the top
// and bottom of its slot.
import QtQuick
import QtQuick.Controls
import Tarvolen.Controls

Item {
    id: root
    objectName: "checkCard"
    property bool selected: false
    property string title
    // The tap on the card and the change of its box (functions; the box's gets the new value).
    property var tapHandler: null
    property var checkHandler: null
    readonly property real minRowHeight: ControlsLogic.bodyMediumHeight + 32

    implicitHeight: Math.max(minRowHeight, titleText.implicitHeight + 16) + 8

    CommonCard {
        id: card
        x: 16
        y: 4
        width: root.width - 32
        height: root.height - 8
        type: "filled"
        radius: 18
        isSelected: root.selected
        pressHandler: root.tapHandler
        Item {
            width: card.width
            height: card.height
            Label {
                id: titleText
                objectName: "checkCardTitle"
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 32 - check.width - 8
                text: root.title
                elide: Text.ElideRight
                font.pixelSize: 16
                color: card.foreground
            }
            RoundCheckBox {
                id: check
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                value: root.selected
                onChanged: v => { if (typeof root.checkHandler === "function") root.checkHandler(v) }
            }
        }
    }
}
