// A floating action button with a label that folds away while the page's content scrolls towards its end (the
// nearest PageScaffold's flag; always out without one). The label's box springs to its size in 200 ms, anchored
// at its left edge and clipped, while the label fades between 1 and 0.4.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.Controls

AbstractButton {
    id: button
    objectName: "extendedActionButton"
    property string glyph
    property string label
    // The tap (a function).
    property var tapHandler: null
    // The page frame whose flag folds the label; found among the ancestors when not given.
    property var scaffoldState: _scaffoldOf(parent)
    readonly property bool extended: scaffoldState ? scaffoldState.fabVisible : true

    function _scaffoldOf(item) {
        for (let i = item; i; i = i.parent) {
            const s = i.scaffold
            if (s && s.fabVisible !== undefined) return s
        }
        return null
    }

    padding: 16
    implicitHeight: 56
    implicitWidth: leftPadding + glyphText.implicitWidth + labelBox.width + rightPadding
    onClicked: if (typeof tapHandler === "function") tapHandler()

    background: Rectangle {
        radius: 16
        color: ControlsLogic.role(Theme.colors, "primaryContainer")
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: ControlsLogic.role(Theme.colors, "onPrimaryContainer")
            opacity: button.pressed ? 0.12 : button.hovered ? 0.08 : 0
        }
    }
    contentItem: Row {
        Text {
            id: glyphText
            objectName: "extendedButtonIcon"
            anchors.verticalCenter: parent.verticalCenter
            text: button.glyph
            font.family: ControlsLogic.iconFamily
            font.pixelSize: 24
            color: ControlsLogic.role(Theme.colors, "onPrimaryContainer")
        }
        Item {
            id: labelBox
            objectName: "extendedButtonLabelBox"
            anchors.verticalCenter: parent.verticalCenter
            clip: true
            width: button.extended ? labelText.implicitWidth + 8 : 0
            height: button.extended ? labelText.implicitHeight : 0
            Behavior on width {
                NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0.175, 0.885, 0.32, 1.275, 1, 1] }
            }
            Behavior on height {
                NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0.175, 0.885, 0.32, 1.275, 1, 1] }
            }
            Label {
                id: labelText
                objectName: "extendedButtonLabel"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                text: button.label
                maximumLineCount: 1
                font.pixelSize: 14
                font.weight: Font.Medium
                color: ControlsLogic.role(Theme.colors, "onPrimaryContainer")
                opacity: button.extended ? 1 : 0.4
                Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.Linear } }
            }
        }
    }
}
