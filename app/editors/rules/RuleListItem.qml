// One rule row: the type's member name and the payload in the editor font on the left, the target in its colour on
// the right, an information button before it when the target is no valid policy.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit

ItemDelegate {
    id: row
    objectName: "ruleRow"
    property var rowData: ({})
    property bool selectionMode: false
    signal toggled()
    signal infoRequested()
    highlighted: rowData.selected === true

    contentItem: RowLayout {
        spacing: 8
        CheckBox {
            objectName: "ruleCheck"
            visible: row.selectionMode
            checked: row.rowData.selected === true
            onToggled: row.toggled()
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            PlainLabel {
                Layout.fillWidth: true
                text: row.rowData.typeName || ""
                font.family: "JetBrainsMono"
                elide: Text.ElideRight
            }
            PlainLabel {
                Layout.fillWidth: true
                text: row.rowData.payload || ""
                font.family: "JetBrainsMono"
                opacity: 0.6
                elide: Text.ElideRight
            }
        }
        ToolButton {
            objectName: "ruleProblem"
            visible: row.rowData.invalid === true
            text: "\u24D8"
            Material.foreground: Material.color(Material.Red)
            onClicked: row.infoRequested()
        }
        PlainLabel {
            objectName: "ruleTarget"
            visible: text.length > 0
            text: row.rowData.target || ""
            font.family: "JetBrainsMono"
            color: row.rowData.targetColor || Material.foreground
        }
    }
}
