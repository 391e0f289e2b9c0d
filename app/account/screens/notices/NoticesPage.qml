// Every announcement of the panel as an expandable card: expanding shows its text and marks it read; the header's
// "Mark all as read" is enabled while one is unread.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views
import Tarvolen.Screens.Dashboard

Item {
    id: page
    objectName: "noticesPage"
    // A NoticesPageState.
    property QtObject notices
    // The ids of the expanded cards: the cards are made again whenever a mark changes.
    property var expandedIds: ({})

    function toggle(id) {
        const next = Object.assign({}, expandedIds)
        if (next[id]) delete next[id]
        else next[id] = true
        expandedIds = next
        if (next[id]) notices.expanded(id)
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: scroll.width - 40
            x: 20
            y: 16
            spacing: 12
            PanelLoadingView { Layout.fillWidth: true; visible: page.notices && page.notices.body === "loading" }
            PanelErrorView {
                Layout.fillWidth: true
                visible: page.notices && page.notices.body === "failed"
                errorText: page.notices ? page.notices.errorText : ""
                onRetry: page.notices.retry()
            }
            RowLayout {
                Layout.fillWidth: true
                visible: page.notices && (page.notices.body === "list" || page.notices.body === "empty")
                Label {
                    Layout.fillWidth: true
                    text: Messages.text("notices")
                    font.pixelSize: 22
                    font.bold: true
                }
                Button {
                    objectName: "markAllAsRead"
                    flat: true
                    enabled: page.notices && page.notices.markAllEnabled
                    text: "✓✓ " + Messages.text("markAllAsRead")
                    onClicked: page.notices.markAllRead()
                }
            }
            Label {
                Layout.fillWidth: true
                visible: page.notices && (page.notices.body === "list" || page.notices.body === "empty")
                wrapMode: Text.Wrap
                text: Messages.text("noticesDescription")
                color: page.Material.hintTextColor
            }
            EmptyStateView {
                objectName: "noNotices"
                Layout.fillWidth: true
                Layout.preferredHeight: 160
                visible: page.notices && page.notices.body === "empty"
                label: "📣  " + Messages.text("noNotices")
            }
            Repeater {
                model: page.notices && page.notices.body === "list" ? page.notices.cards : []
                Rectangle {
                    id: card
                    objectName: "noticeCard"
                    required property var modelData
                    readonly property bool expanded: !!page.expandedIds[modelData.id]
                    Layout.fillWidth: true
                    implicitHeight: cardColumn.implicitHeight + 24
                    radius: 12
                    color: "transparent"
                    border.width: 1
                    border.color: ControlsLogic.role(Theme.colors, "outlineVariant")
                    ColumnLayout {
                        id: cardColumn
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 8
                        ItemDelegate {
                            objectName: "noticeHeader"
                            Layout.fillWidth: true
                            padding: 0
                            onClicked: page.toggle(card.modelData.id)
                            contentItem: RowLayout {
                                spacing: 12
                                Item {
                                    implicitWidth: 28
                                    implicitHeight: 28
                                    PlainLabel { anchors.centerIn: parent; text: card.modelData.pinned ? "📌" : "🔔" }
                                    Rectangle {
                                        objectName: "unreadDot"
                                        visible: card.modelData.unread
                                        width: 8; height: 8; radius: 4
                                        anchors.right: parent.right
                                        anchors.top: parent.top
                                        color: ControlsLogic.role(Theme.colors, "error")
                                    }
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    PlainLabel {
                                        Layout.fillWidth: true
                                        text: card.modelData.title
                                        font.bold: true
                                        wrapMode: Text.Wrap
                                    }
                                    PlainLabel {
                                        visible: card.modelData.date !== ""
                                        text: card.modelData.date
                                        font.pixelSize: 12
                                        color: page.Material.hintTextColor
                                    }
                                }
                                Label { text: card.expanded ? "▴" : "▾" }
                            }
                        }
                        NoticeMarkdownView {
                            objectName: "noticeContent"
                            Layout.fillWidth: true
                            visible: card.expanded
                            selectable: true
                            text: card.expanded ? card.modelData.content : ""
                            baseUrl: page.notices ? page.notices.baseAddress : ""
                        }
                    }
                }
            }
        }
    }
}
