// The connections the kernel opened lately, newest on top, following new ones until the user scrolls away.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Screens.Connections

PageScaffold {
    id: page
    objectName: "requestsPage"
    readonly property RequestsPageState pageState: requestsState
    title: Messages.text("requests")
    searchHandler: function(text) { requestsState.query = text }
    onKeywordsChanged: keywords => requestsState.keywords = keywords

    RequestsPageState {
        id: requestsState
        window: page.Window.window
    }

    floatingActionButton: Component {
        RoundButton {
            objectName: "followRequests"
            text: requestsState.autoScrollToEnd ? "\u2298" : "\u2912"
            onClicked: requestsState.autoScrollToEnd = !requestsState.autoScrollToEnd
        }
    }

    Item {
        anchors.fill: parent
        EmptyStateView {
            objectName: "requestsEmpty"
            anchors.fill: parent
            visible: requestsState.model.count === 0
            label: Messages.text("nullTip", [Messages.text("requests")])
        }
        ScrollToEndView {
            anchors.fill: parent
            visible: requestsState.model.count > 0
            autoScrollToEnd: requestsState.autoScrollToEnd
            onUserScroll: requestsState.autoScrollToEnd = false
            ListView {
                objectName: "requestList"
                anchors.fill: parent
                clip: true
                verticalLayoutDirection: ListView.BottomToTop
                model: requestsState.model
                ScrollBar.vertical: ScrollBar {}
                delegate: TrackerInfoItem {
                    id: item
                    required property int index
                    width: ListView.view.width
                    onKeyword: text => page.addKeyword(text)
                    onDetailsRequested: Sheets.showPageOrSheet(Qt.resolvedUrl("ConnectionDetailsView.qml"), {
                        title: Messages.text("details", [Messages.text("request")]),
                        details: requestsState.details(item.index)
                    }, 360, false, function() {})
                }
            }
        }
    }
}
