// The announcement centre of the side panel: back, "Mark all as read" while something is unread, Refresh; then
// "Sign in" while signed out, the loading ring, "No notices" or the cards.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Screens.Dashboard

Item {
    id: centre
    objectName: "announcementCenter"
    property AnnouncementsState announcements
    signal closeRequested()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        PanelHeader {
            Layout.fillWidth: true
            title: Messages.text("announcementCenter")
            showBack: true
            hasRefresh: true
            onRefresh: centre.announcements.refresh()
            onCloseRequested: centre.closeRequested()
            ToolButton {
                objectName: "markAllRead"
                text: "✓✓"
                enabled: centre.announcements.hasUnread
                ToolTip.visible: hovered
                ToolTip.text: Messages.text("markAllAsRead")
                onClicked: centre.announcements.markAllRead()
            }
        }
        PlainLabel {
            objectName: "centreMessage"
            visible: centre.announcements.centreBody === "signIn" || centre.announcements.centreBody === "empty"
            Layout.fillWidth: true
            Layout.fillHeight: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: centre.announcements.centreBody === "signIn" ? Messages.text("signIn") : Messages.text("noNotices")
        }
        BusyIndicator {
            visible: centre.announcements.centreBody === "loading"
            running: visible
            Layout.alignment: Qt.AlignCenter
        }
        ListView {
            objectName: "noticeCards"
            visible: centre.announcements.centreBody === "list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 12
            model: centre.announcements.cards
            delegate: AnnouncementCard {
                width: ListView.view.width
                notice: modelData
                onOpened: centre.announcements.open(modelData.id)
            }
        }
    }
}
