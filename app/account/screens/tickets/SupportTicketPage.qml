// One ticket's conversation in a tall sheet: the messages as bubbles (the user's on the right), and while the
// ticket is open a reply row and "Close ticket". The state refreshes the ticket every 15 s while the sheet is open.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

Item {
    id: page
    objectName: "supportTicketPage"
    // A SupportTicketPageState.
    property QtObject conversation
    readonly property bool open: conversation && conversation.body === "ticket" && !conversation.closed
    implicitWidth: 640
    implicitHeight: (Window.window ? Window.window.height : 800) * 0.9

    PanelLoadingView {
        anchors.centerIn: parent
        visible: page.conversation && page.conversation.body === "loading"
    }
    PanelErrorView {
        anchors.centerIn: parent
        width: parent.width - 40
        visible: page.conversation && page.conversation.body === "failed"
        errorText: page.conversation ? page.conversation.errorText : ""
        onRetry: page.conversation.retry()
    }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        visible: page.conversation && page.conversation.body === "ticket"
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            PlainLabel {
                objectName: "ticketTitle"
                Layout.fillWidth: true
                text: page.conversation ? page.conversation.subject : ""
                font.pixelSize: 20
                elide: Text.ElideRight
            }
            Button {
                objectName: "closeTicketButton"
                visible: page.open
                flat: true
                text: "✓ " + Messages.text("closeTicket")
                onClicked: page.conversation.closeTicket()
            }
            // The sheet's own way out, beside the ticket's.
            ToolButton {
                objectName: "ticketSheetClose"
                text: "\u2715"
                Accessible.name: Messages.text("close")
                onClicked: AppDialogs.closeSheet(page, undefined)
            }
        }
        Label {
            objectName: "noMessages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.conversation && page.conversation.messages.length === 0
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: Messages.text("noMessages")
        }
        ListView {
            id: list
            objectName: "ticketMessages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: page.conversation && page.conversation.messages.length > 0
            clip: true
            spacing: 8
            model: page.conversation ? page.conversation.messages : []
            delegate: Item {
                id: bubbleRow
                required property var modelData
                width: list.width
                implicitHeight: bubble.implicitHeight
                Rectangle {
                    id: bubble
                    objectName: "messageBubble"
                    width: Math.min(620, bubbleRow.width * 0.85, bubbleColumn.implicitWidth + 24)
                    implicitHeight: bubbleColumn.implicitHeight + 16
                    anchors.right: bubbleRow.modelData.isMe ? parent.right : undefined
                    anchors.left: bubbleRow.modelData.isMe ? undefined : parent.left
                    radius: 14
                    color: ControlsLogic.role(Theme.colors, bubbleRow.modelData.isMe ? "primaryContainer"
                                                                                     : "surfaceContainerHigh")
                    ColumnLayout {
                        id: bubbleColumn
                        x: 12
                        y: 8
                        width: bubble.width - 24
                        spacing: 4
                        PlainLabel {
                            objectName: "messageUser"
                            visible: bubbleRow.modelData.userId !== ""
                            text: bubbleRow.modelData.userId
                            font.pixelSize: 11
                            opacity: 0.7
                        }
                        TextEdit {
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            text: bubbleRow.modelData.message
                            color: page.Material.foreground
                        }
                        PlainLabel {
                            objectName: "messageDate"
                            visible: bubbleRow.modelData.date !== ""
                            text: bubbleRow.modelData.date
                            font.pixelSize: 11
                            opacity: 0.7
                        }
                    }
                }
            }
        }
        RowLayout {
            objectName: "replyRow"
            Layout.fillWidth: true
            visible: page.open
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(Math.max(reply.implicitHeight, 44), 4 * 20 + 24)
                TextArea {
                    id: reply
                    objectName: "replyField"
                    placeholderText: Messages.text("replyToTicket")
                    wrapMode: TextEdit.Wrap
                    text: page.conversation ? page.conversation.replyText : ""
                    onTextChanged: if (page.conversation && page.conversation.replyText !== text)
                                       page.conversation.replyText = text
                    Keys.onReturnPressed: function(event) {
                        if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                        page.conversation.sendReply()
                    }
                    background: Rectangle {
                        radius: 12
                        border.width: 1
                        border.color: ControlsLogic.role(Theme.colors, "outline")
                        color: ControlsLogic.role(Theme.colors, "surfaceContainer")
                    }
                }
            }
            RoundButton {
                objectName: "sendReplyButton"
                highlighted: true
                enabled: page.conversation && !page.conversation.sending
                text: page.conversation && page.conversation.sending ? "" : "➤"
                Accessible.name: Messages.text("replyToTicket")
                onClicked: page.conversation.sendReply()
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    visible: page.conversation && page.conversation.sending
                    running: visible
                }
            }
        }
    }
}
