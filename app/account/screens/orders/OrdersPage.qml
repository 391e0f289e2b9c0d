// The account's orders: status and amount per order; a pending one can be cancelled or paid.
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
    objectName: "ordersPage"
    // An OrdersPageState.
    property QtObject orders

    function chipColor(role) {
        if (role.startsWith("#")) return role
        if (role === "tertiary") {
            const t = ControlsLogic.role(Theme.colors, "tertiary")
            return t ? t : ControlsLogic.role(Theme.colors, "secondary")
        }
        return ControlsLogic.role(Theme.colors, role)
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}
        // Pulled past the top: the list is asked again.
        onDragEnded: if (contentY < -60 && page.orders) page.orders.refresh()

        ColumnLayout {
            id: column
            width: scroll.width - 40
            x: 20
            y: 16
            spacing: 12
            Label { text: Messages.text("orders"); font.pixelSize: 22; font.bold: true }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: Messages.text("orderHistoryDescription")
                color: page.Material.hintTextColor
            }
            PanelLoadingView { Layout.fillWidth: true; visible: page.orders && page.orders.body === "loading" }
            PanelErrorView {
                Layout.fillWidth: true
                visible: page.orders && page.orders.body === "failed"
                errorText: page.orders ? page.orders.errorText : ""
                onRetry: page.orders.retry()
            }
            EmptyStateView {
                objectName: "noOrders"
                Layout.fillWidth: true
                Layout.preferredHeight: 160
                visible: page.orders && page.orders.body === "empty"
                label: "🧾  " + Messages.text("noOrders")
            }
            Repeater {
                model: page.orders && page.orders.body === "list" ? page.orders.orders : []
                Rectangle {
                    id: card
                    objectName: "orderCard"
                    required property var modelData
                    Layout.fillWidth: true
                    implicitHeight: cardColumn.implicitHeight + 28
                    radius: 12
                    color: ControlsLogic.role(Theme.colors, "surfaceContainer")
                    ColumnLayout {
                        id: cardColumn
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 8
                        RowLayout {
                            Layout.fillWidth: true
                            ColumnLayout {
                                Layout.fillWidth: true
                                PlainLabel { Layout.fillWidth: true; text: card.modelData.title; font.pixelSize: 16; font.bold: true; elide: Text.ElideRight }
                                PlainLabel { Layout.fillWidth: true; text: card.modelData.tradeNo; elide: Text.ElideRight; maximumLineCount: 1 }
                            }
                            Rectangle {
                                readonly property color tone: page.chipColor(card.modelData.statusColor)
                                radius: 10
                                color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
                                implicitWidth: chip.implicitWidth + 20
                                implicitHeight: chip.implicitHeight + 8
                                PlainLabel { id: chip; anchors.centerIn: parent; text: card.modelData.status; color: parent.tone }
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            PlainLabel { Layout.fillWidth: true; text: card.modelData.date; color: page.Material.hintTextColor }
                            PlainLabel { text: card.modelData.amount; font.bold: true }
                        }
                        RowLayout {
                            visible: card.modelData.pending
                            Layout.alignment: Qt.AlignRight
                            Button {
                                objectName: "cancelOrder"
                                flat: true
                                text: Messages.text("cancelOrder")
                                onClicked: page.orders.cancel(card.modelData.tradeNo)
                            }
                            Button {
                                objectName: "payNow"
                                highlighted: true
                                text: "💳 " + Messages.text("payNow")
                                onClicked: page.orders.payNow(card.modelData.tradeNo)
                            }
                        }
                    }
                }
            }
        }
    }
}
