// One withdrawal method: a full-width row with a wallet square, the label and a check mark when chosen; its
// colours ease over 220 ms, the mark cross-fades over 180 ms.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvolen.Style
import Tarvolen.Controls

AbstractButton {
    id: root
    objectName: "withdrawMethodOption"
    property string label
    property bool selected: false
    signal tapped()
    readonly property color primary: ControlsLogic.role(Theme.colors, "primary")
    implicitHeight: 56
    onClicked: root.tapped()
    background: Rectangle {
        radius: 14
        color: root.selected ? ControlsLogic.role(Theme.colors, "primaryContainer") : ControlsLogic.role(Theme.colors, "surface")
        border.width: 1
        border.color: root.selected ? Theme.alpha(root.primary, 0.5) : ControlsLogic.role(Theme.colors, "outline")
        Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.OutCubic } }
        Behavior on border.color { ColorAnimation { duration: 220; easing.type: Easing.OutCubic } }
    }
    contentItem: RowLayout {
        spacing: 12
        Label {
            Layout.leftMargin: 12
            text: "👛"
            color: root.selected ? root.primary : ControlsLogic.role(Theme.colors, "onSurfaceVariant")
        }
        Label {
            Layout.fillWidth: true
            text: root.label
            textFormat: Text.PlainText
            font.bold: true
            elide: Text.ElideRight
        }
        Item {
            Layout.rightMargin: 12
            implicitWidth: 20
            implicitHeight: 20
            Label { objectName: "withdrawChecked"; anchors.centerIn: parent; text: "●"; color: root.primary
                    opacity: root.selected ? 1 : 0; Behavior on opacity { NumberAnimation { duration: 180 } } }
            Label { anchors.centerIn: parent; text: "○"; opacity: root.selected ? 0 : 1
                    Behavior on opacity { NumberAnimation { duration: 180 } } }
        }
    }
}
