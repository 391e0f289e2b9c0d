// A check box with a circular outline; a tap reports the new value through changed(value) and leaves showing it
// to the owner's binding.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.Controls

AbstractButton {
    id: box
    objectName: "roundCheckBox"
    property bool value: false
    signal changed(bool value)
    readonly property color primary: ControlsLogic.role(Theme.colors, "primary")
    implicitWidth: 40
    implicitHeight: 40
    onClicked: changed(!value)

    background: Rectangle {
        objectName: "roundCheckTarget"
        anchors.fill: parent
        radius: width / 2
        color: box.pressed ? Theme.alpha(box.primary, 0.12) : box.hovered ? Theme.alpha(box.primary, 0.08) : "transparent"
    }
    contentItem: Item {
        Rectangle {
            objectName: "roundCheckIndicator"
            anchors.centerIn: parent
            width: Math.min(18, Math.min(box.width, box.height))
            height: width
            radius: width / 2
            color: box.value ? box.primary : "transparent"
            border.width: box.value ? 0 : 2
            border.color: ControlsLogic.role(Theme.colors, "onSurfaceVariant")
            Text {
                objectName: "roundCheckMark"
                visible: box.value
                anchors.centerIn: parent
                text: ControlsLogic.checkIconGlyph
                font.family: ControlsLogic.iconFamily
                font.pixelSize: parent.width - 4
                color: ControlsLogic.role(Theme.colors, "onPrimary")
            }
        }
    }
}
