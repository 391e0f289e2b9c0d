// A page pushed from the Mine page: an app bar with Back and its title over the page itself.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

PageScaffold {
    id: frame
    objectName: "accountPageFrame"
    property string page
    property var pageProperties: ({})
    readonly property Item pageItem: loader.item

    appBar: Component {
        Item {
            ToolButton {
                id: back
                objectName: "accountPageBack"
                x: 4
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2190"
                Accessible.name: Messages.text("back")
                onClicked: AppDialogs.closeSheet(frame)
            }
            Label {
                objectName: "pageTitle"
                x: back.x + back.width + 8
                width: parent.width - x - 8 - (refresh.visible ? refresh.width + 8 : 0)
                anchors.verticalCenter: parent.verticalCenter
                text: frame.title
                elide: Text.ElideRight
                font.pixelSize: 22
            }
            // A page that offers it (the invitations page) gets a Refresh action.
            ToolButton {
                id: refresh
                objectName: "accountPageRefresh"
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                visible: frame.pageItem !== null && frame.pageItem.hasRefreshAction === true
                text: "↻"
                Accessible.name: Messages.text("refresh")
                onClicked: frame.pageItem.hostRefresh()
            }
        }
    }

    Loader {
        id: loader
        anchors.fill: parent
        Component.onCompleted: setSource(frame.page, frame.pageProperties)
    }
}
