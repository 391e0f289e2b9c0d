// Paying one order: the order card, then the payment methods as the panel lists them.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views

PageScaffold {
    id: page
    objectName: "paymentPage"
    title: Messages.text("orderPayment")
    showBack: true
    // A PaymentPageState, made by openPaymentPage.
    property QtObject payment
    Connections {
        target: page.payment
        function onCloseRequested() { AppDialogs.closeSheet(page) }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 46
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(760, scroll.width - 40)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 14
            OrderInfoCard {
                Layout.fillWidth: true
                orderNumber: page.payment ? page.payment.orderNumber : ""
                planName: page.payment ? page.payment.planName : ""
                fullAmount: page.payment ? page.payment.fullAmount : 0
                amountDue: page.payment ? page.payment.amountDue : 0
            }
            Label { text: Messages.text("choosePaymentMethod"); font.pixelSize: 16; font.bold: true }
            PanelLoadingView {
                Layout.fillWidth: true
                visible: page.payment && page.payment.body === "loading"
            }
            PanelErrorView {
                Layout.fillWidth: true
                visible: page.payment && page.payment.body === "failed"
                errorText: page.payment ? page.payment.errorText : ""
                onRetry: page.payment.retry()
            }
            EmptyStateView {
                objectName: "noPaymentMethods"
                Layout.fillWidth: true
                Layout.preferredHeight: 160
                visible: page.payment && page.payment.body === "empty"
                label: "💳  " + Messages.text("noPaymentMethods")
            }
            Repeater {
                model: page.payment && page.payment.body === "list" ? page.payment.methods : []
                PaymentMethodTile {
                    required property var modelData
                    Layout.fillWidth: true
                    method: modelData
                    onChosen: page.payment.pay(modelData.id)
                }
            }
        }
    }
}
