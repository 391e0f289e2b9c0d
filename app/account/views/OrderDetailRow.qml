// One row of the order card: the label muted on the primary colour, the value bold at the end, two lines at most.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvolen.Style
import Tarvolen.Controls

RowLayout {
    id: root
    property string label
    property string value
    readonly property color onPrimary: ControlsLogic.role(Theme.colors, "onPrimary")
    spacing: 12
    Label {
        objectName: "orderDetailLabel"
        text: root.label
        textFormat: Text.PlainText
        color: Theme.alpha(root.onPrimary, 0.86)
    }
    Label {
        objectName: "orderDetailValue"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        text: root.value
        textFormat: Text.PlainText
        font.bold: true
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        color: root.onPrimary
    }
}
