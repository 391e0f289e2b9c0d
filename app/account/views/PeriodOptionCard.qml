// One billing period of the checkout: the title in bold over the price; the chosen one filled with the primary
// colour and checked.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.Controls

AbstractButton {
    id: root
    objectName: "periodOptionCard"
    property string title
    property string subtitle
    property bool selected: false
    signal tapped()
    readonly property color primary: ControlsLogic.role(Theme.colors, "primary")
    readonly property color onPrimary: ControlsLogic.role(Theme.colors, "onPrimary")
    width: 168
    implicitHeight: 64
    onClicked: root.tapped()
    background: Rectangle {
        radius: 16
        color: root.selected ? root.primary : ControlsLogic.role(Theme.colors, "surfaceContainer")
        border.width: root.selected ? 0 : 1
        border.color: ControlsLogic.role(Theme.colors, "outlineVariant")
    }
    contentItem: Item {
        Column {
            anchors.verticalCenter: parent.verticalCenter
            x: 14
            width: parent.width - 28 - (check.visible ? check.width : 0)
            spacing: 2
            Label {
                objectName: "periodTitle"
                width: parent.width
                elide: Text.ElideRight
                text: root.title
                textFormat: Text.PlainText
                font.bold: true
                color: root.selected ? root.onPrimary : ControlsLogic.role(Theme.colors, "onSurface")
            }
            Label {
                objectName: "periodSubtitle"
                width: parent.width
                elide: Text.ElideRight
                text: root.subtitle
                textFormat: Text.PlainText
                opacity: root.selected ? 0.82 : 1
                color: root.selected ? root.onPrimary : ControlsLogic.role(Theme.colors, "onSurfaceVariant")
            }
        }
        Label {
            id: check
            objectName: "periodCheck"
            visible: root.selected
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "✔"
            color: root.onPrimary
        }
    }
}
