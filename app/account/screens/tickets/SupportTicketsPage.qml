// The user's support tickets with their status, and "Create ticket"; a ticket opens its conversation in a tall
// sheet.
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
    objectName: "supportTicketsPage"
    // A SupportTicketsPageState.
    property QtObject tickets

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(scroll.width - 40, 900)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 12
            PanelLoadingView { Layout.fillWidth: true; visible: page.tickets && page.tickets.body === "loading" }
            PanelErrorView {
                Layout.fillWidth: true
                visible: page.tickets && page.tickets.body === "failed"
                errorText: page.tickets ? page.tickets.errorText : ""
                onRetry: page.tickets.retry()
            }
            RowLayout {
                Layout.fillWidth: true
                visible: page.tickets && (page.tickets.body === "list" || page.tickets.body === "empty")
                ColumnLayout {
                    Layout.fillWidth: true
                    Label { text: Messages.text("supportTickets"); font.pixelSize: 22; font.bold: true }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: Messages.text("supportTicketsDescription")
                        color: page.Material.hintTextColor
                    }
                }
                Button {
                    objectName: "createTicketButton"
                    highlighted: true
                    text: "+ " + Messages.text("createTicket")
                    onClicked: page.tickets.createTicket()
                }
            }
            EmptyStateView {
                objectName: "noTickets"
                Layout.fillWidth: true
                Layout.preferredHeight: 160
                visible: page.tickets && page.tickets.body === "empty"
                label: "🎧  " + Messages.text("noTickets")
            }
            Repeater {
                model: page.tickets && page.tickets.body === "list" ? page.tickets.tickets : []
                ItemDelegate {
                    id: row
                    objectName: "ticketRow"
                    required property var modelData
                    Accessible.name: row.modelData.subject
                    Layout.fillWidth: true
                    onClicked: page.tickets.openTicket(row.modelData.id)
                    background: Rectangle {
                        radius: 12
                        color: ControlsLogic.role(Theme.colors, "surfaceContainer")
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        Rectangle {
                            implicitWidth: 36
                            implicitHeight: 36
                            radius: 18
                            color: ControlsLogic.role(Theme.colors, row.modelData.closed ? "surfaceContainerHighest"
                                                                                          : "primaryContainer")
                            PlainLabel { anchors.centerIn: parent; text: row.modelData.closed ? "✓" : "🎧" }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            PlainLabel { Layout.fillWidth: true; text: row.modelData.subject; elide: Text.ElideRight }
                            PlainLabel {
                                text: row.modelData.date
                                font.pixelSize: 12
                                color: page.Material.hintTextColor
                            }
                        }
                        PlainLabel {
                            objectName: "ticketStatus"
                            text: row.modelData.status
                            padding: 6
                            background: Rectangle {
                                radius: 8
                                color: ControlsLogic.role(Theme.colors, row.modelData.closed ? "surfaceContainerHighest"
                                                                                              : "surfaceContainerHigh")
                            }
                        }
                        Label { text: "›" }
                    }
                }
            }
        }
    }
}
