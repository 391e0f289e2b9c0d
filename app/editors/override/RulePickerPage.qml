// One of the rule editor's four pickers (type, split strategy, rule set, sub rule): its sections with headers, the
// current value checked; a tap gives the row's value through `picked`. A picker without rows shows its empty text.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Editors.Override

SheetScaffold {
    id: picker
    objectName: kind + "PickerPage"
    property RuleEditorState editor
    // "ruleAction", "ruleTarget", "ruleProvider" or "subRule".
    property string kind
    property int sheetType: SheetType.Page
    readonly property var choices: editor ? editor.pickers[kind] : ({})
    readonly property int rowCount: {
        let n = 0
        for (const s of (choices.sections || [])) n += s.rows.length
        return n
    }
    signal picked(string value)
    title: choices.title || ""

    Item {
        EmptyStateView {
            objectName: "pickerEmpty"
            anchors.fill: parent
            visible: picker.rowCount === 0 && (picker.choices.emptyText || "").length > 0
            label: picker.choices.emptyText || ""
        }
        ListView {
            objectName: "pickerRows"
            anchors.fill: parent
            clip: true
            visible: !((picker.choices.emptyText || "").length > 0 && picker.rowCount === 0)
            model: picker.choices.sections || []
            delegate: ColumnLayout {
                id: section
                required property var modelData
                width: ListView.view.width
                spacing: 0
                PlainLabel {
                    visible: section.modelData.title.length > 0
                    Layout.leftMargin: 16
                    Layout.topMargin: 8
                    text: section.modelData.title
                    font.bold: true
                    color: Material.accent
                }
                Repeater {
                    model: section.modelData.rows
                    delegate: ItemDelegate {
                        id: choice
                        required property var modelData
                        readonly property bool current: modelData.value === picker.choices.current
                        objectName: "choice_" + modelData.value
                        Layout.fillWidth: true
                        highlighted: current
                        onClicked: picker.picked(modelData.value)
                        contentItem: RowLayout {
                            spacing: 12
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                PlainLabel {
                                    Layout.fillWidth: true
                                    text: choice.modelData.title
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                PlainLabel {
                                    Layout.fillWidth: true
                                    visible: choice.modelData.subtitle.length > 0
                                    text: choice.modelData.subtitle
                                    opacity: 0.6
                                    font.pixelSize: 12
                                    elide: Text.ElideRight
                                }
                            }
                            Label { visible: choice.current; text: "\u2713" }
                        }
                    }
                }
            }
        }
    }
}
