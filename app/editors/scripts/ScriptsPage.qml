// The scripts page: the stored scripts as selectable rows, "Add" or "Edit" and delete in the title bar (all off
// while busy), and the empty-state text with only "Add" when there is none.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Editors.Scripts

PageScaffold {
    id: page
    objectName: "scriptsPage"
    property alias profileId: scriptsState.profileId
    readonly property ScriptsPageState pageState: scriptsState
    title: scriptsState.title
    isLoading: scriptsState.busy

    ScriptsPageState { id: scriptsState }

    actions: [
        ToolButton {
            objectName: "deleteButton"
            visible: scriptsState.hasSelection
            enabled: !scriptsState.busy
            text: "\u2715"
            Accessible.name: Messages.text("delete")
            onClicked: scriptsState.deleteSelected()
        },
        Button {
            objectName: "addButton"
            visible: !scriptsState.hasSelection
            enabled: !scriptsState.busy
            flat: true
            text: Messages.text("add")
            onClicked: scriptsState.addScript()
        },
        Button {
            objectName: "editButton"
            visible: scriptsState.hasSelection
            enabled: !scriptsState.busy
            highlighted: true
            text: Messages.text("edit")
            onClicked: scriptsState.editSelected()
        }
    ]

    Item {
        anchors.fill: parent
        EmptyStateView {
            anchors.fill: parent
            visible: !scriptsState.hasScripts
            label: scriptsState.emptyText
            illustration: Component { Controls.ScriptIllustration {} }
        }
        ListView {
            objectName: "scriptList"
            anchors.fill: parent
            visible: scriptsState.hasScripts
            model: scriptsState.scripts
            delegate: CheckDelegate {
                required property var modelData
                width: ListView.view.width
                text: modelData.label
                checked: modelData.selected
                font.pixelSize: 16
                onClicked: scriptsState.tap(modelData.id)
            }
        }
    }
}
