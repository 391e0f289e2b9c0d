// A profile's custom rules: Delete and Select all while something is selected, else Add; rows reorder by dragging;
// a tap opens the rule in the editor sheet (its check box, or a tap while something is selected, toggles it).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Editors.Override

PageScaffold {
    id: page
    objectName: "customRulesPage"
    property alias profileId: rulesState.profileId
    readonly property CustomRulesState pageState: rulesState
    title: rulesState.title
    function back() { if (rulesState.back()) page.closeRequested() }

    CustomRulesState { id: rulesState }

    // The editor inside the profile's id scope; the page sees a saved rule through its list.
    Component {
        id: editorSheet
        ProfileIdScope {
            property alias editor: sheetContent.editor
            implicitWidth: sheetContent.implicitWidth
            implicitHeight: sheetContent.implicitHeight
            RuleEditorSheet { id: sheetContent; anchors.fill: parent }
        }
    }
    function openEditor(editor) {
        if (!editor) return
        AppDialogs.showSideSheet(editorSheet, { profileId: rulesState.profileId, editor: editor }, Number.MAX_VALUE,
                                 false, (hasResult, result) => {})
    }
    function tap(index) {
        if (rulesState.hasSelection) rulesState.toggle(index)
        else page.openEditor(rulesState.editorFor(index))
    }

    actions: [
        ToolButton {
            objectName: "deleteButton"
            visible: rulesState.hasSelection
            text: "\u2715"
            Accessible.name: Messages.text("delete")
            onClicked: rulesState.deleteSelected()
        },
        Item { width: 2; height: 1; visible: rulesState.hasSelection },
        Button {
            objectName: "selectAllButton"
            visible: rulesState.hasSelection
            text: Messages.text("selectAll")
            onClicked: rulesState.selectAll()
        },
        Button {
            objectName: "addButton"
            visible: !rulesState.hasSelection
            highlighted: true
            text: Messages.text("add")
            onClicked: page.openEditor(rulesState.newEditor())
        },
        Item { width: 8; height: 1 }
    ]

    Item {
        anchors.fill: parent
        EmptyStateView {
            objectName: "customRulesEmpty"
            anchors.fill: parent
            visible: rulesState.rows.length === 0
            label: rulesState.emptyText
        }
        ListView {
            id: list
            objectName: "customRuleRows"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 12
            anchors.bottomMargin: 24
            visible: rulesState.rows.length > 0
            clip: true
            interactive: !dragging
            property bool dragging: false
            model: rulesState.rows
            delegate: Item {
                id: slot
                required property var modelData
                required property int index
                width: ListView.view.width
                height: 56
                z: dragArea.drag.active ? 2 : 1
                ItemDelegate {
                    id: entry
                    width: slot.width
                    height: slot.height
                    highlighted: slot.modelData.selected
                    text: slot.modelData.typeName + "," + slot.modelData.payload + "," + slot.modelData.target
                    font.family: "JetBrainsMono"
                    Material.foreground: slot.modelData.invalid ? Material.color(Material.Red) : undefined
                    scale: dragArea.drag.active ? 1.02 : 1.0
                }
                CheckBox {
                    objectName: "ruleCheck"
                    z: 3
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    checked: slot.modelData.selected
                    onClicked: rulesState.toggle(slot.index)
                }
                MouseArea {
                    id: dragArea
                    anchors.fill: parent
                    drag.target: entry
                    drag.axis: Drag.YAxis
                    drag.threshold: 4
                    preventStealing: true
                    onClicked: if (!drag.active) page.tap(slot.index)
                    drag.onActiveChanged: {
                        list.dragging = drag.active
                        if (drag.active) return
                        const centre = slot.y + entry.y + slot.height / 2
                        const to = rulesState.dropIndex(slot.index, centre, slot.height)
                        entry.y = 0
                        if (to !== slot.index) rulesState.move(slot.index, to)
                    }
                }
            }
        }
    }
}
