// The on-demand page: the excluded Wi-Fi networks. Its header offers Add, or Select all and Delete while
// something is selected; a row's tap edits its SSID (editExcludedSsid), or toggles it in selection mode; rows
// reorder by dragging. Every change is stored at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Editors.Lists

PageScaffold {
    id: page
    objectName: "onDemandPage"
    title: Messages.text("onDemand")
    readonly property OnDemandState listState: ssids
    OnDemandState { id: ssids }
    function back() { if (ssids.back()) page.closeRequested() }

    Column {
        anchors.fill: parent
        Controls.ListSectionTitle {
            objectName: "excludeSsidsHeader"
            width: parent.width
            title: Messages.text("excludeSsids")
            subtitle: Messages.text("excludeSsidsDesc")
            actions: [
                Item { width: 8; height: 1 },
                ToolButton {
                    objectName: "deleteButton"
                    visible: ssids.hasSelection
                    text: "\u2715"
                    onClicked: ssids.deleteSelected()
                },
                Item { width: 2; height: 1 },
                Button {
                    objectName: ssids.hasSelection ? "selectAllButton" : "addButton"
                    flat: true
                    text: Messages.text(ssids.hasSelection ? "selectAll" : "add")
                    onClicked: ssids.hasSelection ? ssids.selectAll() : ssids.edit(-1)
                }
            ]
        }
        EmptyStateView {
            objectName: "ssidsEmpty"
            visible: ssids.count === 0
            width: parent.width
            height: 48 + 48 + 24
            label: Messages.text("ssidsEmpty")
        }
        Item { width: 1; height: 12; visible: ssids.count > 0 }
        ReorderableRows {
            objectName: "ssidRows"
            visible: ssids.count > 0
            x: 16
            width: parent.width - 32
            height: Math.max(0, page.height - y - 56)
            editor: ssids
            openHandler: i => ssids.edit(i)
        }
    }
}
