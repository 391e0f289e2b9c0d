// The rules added to every profile: Add, or Delete and Select all while something is selected; a row's tap edits
// it in the rule dialog (or toggles it in selection mode); rows reorder by dragging. Every change is applied to
// the current profile at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.State
import Tarvolen.Editors.Rules

PageScaffold {
    id: page
    objectName: "addedRulesPage"
    title: rulesState.title
    readonly property AddedRulesPageState pageState: rulesState
    function back() { if (rulesState.back()) page.closeRequested() }

    AddedRulesPageState {
        id: rulesState
        primaryColor: page.Material.primary
        secondaryColor: page.Material.accent
        errorColor: Material.color(Material.Red)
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
            objectName: rulesState.hasSelection ? "selectAllButton" : "addButton"
            flat: true
            text: Messages.text(rulesState.hasSelection ? "selectAll" : "add")
            onClicked: rulesState.hasSelection ? rulesState.selectAll() : rulesState.add()
        },
        Item { width: 8; height: 1 }
    ]

    Item {
        anchors.fill: parent
        EmptyStateView {
            objectName: "rulesEmpty"
            anchors.fill: parent
            visible: rulesState.count === 0
            label: rulesState.emptyText
        }
        ListView {
            id: list
            objectName: "ruleRows"
            anchors.fill: parent
            anchors.margins: 16
            visible: rulesState.count > 0
            clip: true
            interactive: !dragging
            property bool dragging: false
            readonly property real rowHeight: 56
            model: ProviderList { name: "globalRulesProvider" }
            delegate: Item {
                id: slot
                required property int index
                width: ListView.view.width
                height: list.rowHeight
                z: dragArea.drag.active ? 2 : 1
                RuleListItem {
                    id: entry
                    width: slot.width
                    height: slot.height
                    rowData: rulesState.rows[slot.index] || ({})
                    selectionMode: rulesState.hasSelection
                    scale: dragArea.drag.active ? 1.02 : 1.0
                    Behavior on scale {
                        NumberAnimation { duration: 150; easing.type: Easing.BezierSpline
                                          easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
                    }
                    onToggled: rulesState.toggle(slot.index)
                    onInfoRequested: AppDialogs.showConfirm(
                        Messages.text(entry.rowData.typeName === "SUB_RULE" ? "invalidSubRule" : "invalidPolicy",
                                          [entry.rowData.target]), null)
                }
                MouseArea {
                    id: dragArea
                    width: slot.width - 64
                    height: slot.height
                    drag.target: entry
                    drag.axis: Drag.YAxis
                    drag.threshold: 4
                    preventStealing: true
                    onClicked: if (!drag.active) rulesState.tap(slot.index)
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
