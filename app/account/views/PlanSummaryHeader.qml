// The plan on top of the checkout: a primary gradient card with the plan's name and its allowance line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvolen.Style
import Tarvolen.Controls

Item {
    id: root
    objectName: "planSummaryHeader"
    property string name
    // planSummaryLine of the plan.
    property string details
    readonly property color primary: ControlsLogic.role(Theme.colors, "primary")
    readonly property color onPrimary: ControlsLogic.role(Theme.colors, "onPrimary")
    implicitHeight: column.implicitHeight + 40

    StoreGradientCard { anchors.fill: parent; primary: root.primary }
    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: root.width - 40
        spacing: 6
        Label {
            objectName: "planSummaryName"
            Layout.fillWidth: true
            text: root.name
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 22
            font.weight: Font.Black
            color: root.onPrimary
        }
        Label {
            objectName: "planSummaryDetails"
            Layout.fillWidth: true
            text: root.details
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            opacity: 0.9
            color: root.onPrimary
        }
    }
}
