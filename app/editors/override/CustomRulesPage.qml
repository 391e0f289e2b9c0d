// A profile's custom rules: Delete and Select all while something is selected; rows reorder by dragging, a tap
// toggles a row's selection.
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

    actions: [
        ToolButton {
            objectName: "deleteButton"
            visible: rulesState.hasSelection
            text: "\u2715"
            onClicked: rulesState.deleteSelected()
        },
        Item { width: 2; height: 1; visible: rulesState.hasSelection },
        Button {
            objectName: "selectAllButton"
            visible: rulesState.hasSelection
            text: Messages.text("selectAll")
            onClicked: rulesState.selectAll()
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
                MouseArea {
                    id: dragArea
                    anchors.fill: parent
                    drag.target: entry
                    drag.axis: Drag.YAxis
                    drag.threshold: 4
                    preventStealing: true
                    onClicked: if (!drag.active) rulesState.toggle(slot.index)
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
