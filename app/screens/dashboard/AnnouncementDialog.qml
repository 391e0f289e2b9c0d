// One announcement: its date, its own picture, its content; as a pop-up also "Don't show popups for 3 days" and
// "Mark all as read". Closing only closes: nothing is marked read.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Screens.Dashboard

Dialog {
    id: dialog
    property AnnouncementsState announcements
    property var notice: ({})
    property bool popup: false
    readonly property Item host: parent
    modal: true
    background: Rectangle { radius: 28; color: dialog.Material.dialogColor }
    x: host ? (host.width - width) / 2 : 0
    y: host ? (host.height - height) / 2 : 0
    width: Math.min(520, host ? host.width - 24 : 520)
    title: notice.title || ""
    onClosed: if (announcements) announcements.dialogClosed()

    function present(id, asPopup) {
        notice = announcements.dialogFor(id)
        popup = asPopup
        open()
    }
    Connections {
        target: dialog.announcements
        function onDialogCloseRequested() { dialog.close() }
    }

    contentItem: Flickable {
        implicitWidth: 400
        implicitHeight: Math.min(content.implicitHeight, (dialog.host ? dialog.host.height * 0.6 : 480))
        contentHeight: content.implicitHeight
        clip: true
        ColumnLayout {
            id: content
            width: parent.width
            PlainLabel { visible: !!dialog.notice.date; text: dialog.notice.date || ""; font.pixelSize: 12; opacity: 0.7 }
            NoticeMarkdownView {
                Layout.fillWidth: true
                visible: !!dialog.notice.image
                text: dialog.notice.image || ""
                baseUrl: dialog.announcements ? dialog.announcements.baseAddress : ""
            }
            NoticeMarkdownView {
                objectName: "dialogContent"
                Layout.fillWidth: true
                selectable: true
                text: dialog.notice.content || ""
                baseUrl: dialog.announcements ? dialog.announcements.baseAddress : ""
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "muteButton"
            visible: dialog.popup
            flat: true
            text: Messages.text("muteAnnouncementPopupsForThreeDays")
            onClicked: dialog.announcements.popupMuteForThreeDays()
        }
        Button {
            objectName: "popupMarkAllRead"
            visible: dialog.popup
            flat: true
            text: "✓✓ " + Messages.text("markAllAsRead")
            onClicked: dialog.announcements.popupMarkAllRead()
        }
        Button {
            objectName: "dialogClose"
            flat: true
            text: qsTr("Close")
            onClicked: dialog.close()
        }
    }
}
