// The core's open connections, refreshed every second: search, keyword chips from the chains, close one (after
// the core's answer the list is read again) or all (read again at once).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Screens.Connections

PageScaffold {
    id: page
    objectName: "connectionsPage"
    readonly property ConnectionsPageState pageState: connectionsState
    title: Messages.text("connections")
    searchHandler: function(text) { connectionsState.query = text }
    onKeywordsChanged: keywords => connectionsState.keywords = keywords

    ConnectionsPageState {
        id: connectionsState
        window: page.Window.window
    }
    Component.onCompleted: connectionsState.start()

    actions: [
        ToolButton {
            objectName: "closeAllConnections"
            text: "\u2715\u2715"
            onClicked: connectionsState.closeAll()
        }
    ]

    Item {
        anchors.fill: parent
        EmptyStateView {
            objectName: "connectionsEmpty"
            anchors.fill: parent
            visible: connectionsState.model.count === 0
            label: Messages.text("nullTip", [Messages.text("connections")])
        }
        ListView {
            objectName: "connectionList"
            anchors.fill: parent
            visible: connectionsState.model.count > 0
            clip: true
            model: connectionsState.model
            delegate: TrackerInfoItem {
                id: item
                required property int index
                required property string connectionId
                width: ListView.view.width
                onKeyword: text => page.addKeyword(text)
                onDetailsRequested: Sheets.showPageOrSheet(Qt.resolvedUrl("ConnectionDetailsView.qml"), {
                    title: Messages.text("details", [Messages.text("connection")]),
                    details: connectionsState.details(item.index)
                }, 360, false, function() {})
                closable: true
                onCloseRequested: connectionsState.close(item.connectionId)
            }
        }
    }
}
