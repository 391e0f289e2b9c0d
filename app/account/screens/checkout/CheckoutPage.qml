// The checkout of one plan: the plan, its billing periods, the coupon with Verify, the payment total and Buy now.
// The page closes itself when its state asks (a settled free order, the payment step).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

PageScaffold {
    id: page
    objectName: "checkoutPage"
    title: Messages.text("planDetails")
    showBack: true
    // A CheckoutPageState, made by openCheckout.
    property QtObject checkout
    Connections {
        target: page.checkout
        function onCloseRequested() { AppDialogs.closeSheet(page) }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        anchors.bottomMargin: buyBar.height
        contentWidth: width
        contentHeight: column.implicitHeight + 46
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            objectName: "checkoutColumn"
            width: Math.min(760, scroll.width - 40)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 14
            PlanSummaryHeader {
                Layout.fillWidth: true
                name: page.checkout ? page.checkout.planName : ""
                details: page.checkout ? page.checkout.planDetails : ""
            }
            Label { text: Messages.text("selectBillingCycle"); font.pixelSize: 16; font.bold: true }
            Flow {
                objectName: "checkoutPeriods"
                Layout.fillWidth: true
                spacing: 10
                Repeater {
                    model: page.checkout ? page.checkout.periods : []
                    PeriodOptionCard {
                        required property var modelData
                        required property int index
                        title: modelData.title
                        subtitle: modelData.subtitle
                        selected: modelData.selected
                        onTapped: page.checkout.selectPeriod(index)
                    }
                }
            }
            Label { text: Messages.text("useCoupon"); font.pixelSize: 16; font.bold: true }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                TextField {
                    id: couponField
                    objectName: "couponField"
                    Layout.fillWidth: true
                    placeholderText: "🏷  " + Messages.text("couponCodePlaceholder")
                    enabled: page.checkout && !page.checkout.purchasing
                    text: page.checkout ? page.checkout.coupon : ""
                    onTextEdited: page.checkout.coupon = text
                }
                Button {
                    objectName: "verifyCoupon"
                    Layout.preferredHeight: 52
                    enabled: page.checkout && page.checkout.canVerify
                    text: page.checkout && page.checkout.verifying ? "" : Messages.text("verifyCoupon")
                    onClicked: page.checkout.verify()
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        visible: page.checkout && page.checkout.verifying
                        running: visible
                    }
                }
            }
            AppDialogFrame {
                objectName: "paymentTotal"
                Layout.fillWidth: true
                radius: 22
                shadow: false
                implicitHeight: totals.implicitHeight + 36
                ColumnLayout {
                    id: totals
                    x: 18
                    y: 18
                    width: parent.width - 36
                    spacing: 8
                    Label { text: Messages.text("paymentTotal"); font.pixelSize: 16; font.bold: true }
                    PriceSummaryRow {
                        objectName: "rowPeriod"
                        Layout.fillWidth: true
                        label: Messages.text("planPeriod")
                        value: page.checkout ? page.checkout.periodText : "--"
                    }
                    PriceSummaryRow {
                        objectName: "rowOriginal"
                        Layout.fillWidth: true
                        label: Messages.text("originalPrice")
                        value: page.checkout ? page.checkout.originalText : "--"
                    }
                    PriceSummaryRow {
                        objectName: "rowDiscount"
                        Layout.fillWidth: true
                        visible: page.checkout && page.checkout.discountText !== ""
                        label: Messages.text("discount")
                        value: page.checkout ? page.checkout.discountText : ""
                    }
                    PriceSummaryRow {
                        objectName: "rowBalance"
                        Layout.fillWidth: true
                        visible: page.checkout && page.checkout.balanceText !== ""
                        label: Messages.text("balanceDeduction")
                        value: page.checkout ? page.checkout.balanceText : ""
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: ControlsLogic.role(Theme.colors, "outlineVariant") }
                    PriceSummaryRow {
                        objectName: "rowDue"
                        Layout.fillWidth: true
                        emphasised: true
                        label: Messages.text("amountDue")
                        value: page.checkout ? page.checkout.dueText : "--"
                    }
                }
            }
        }
    }
    Item {
        id: buyBar
        anchors.bottom: parent.bottom
        width: parent.width
        height: 52 + 24
        Button {
            objectName: "buyNow"
            anchors.centerIn: parent
            width: Math.min(720, parent.width - 40)
            height: 52
            highlighted: true
            enabled: page.checkout && page.checkout.canBuy
            text: (page.checkout && page.checkout.purchasing ? "" : "🛍  ") + Messages.text("purchaseNow")
            Accessible.name: Messages.text("purchaseNow")
            onClicked: page.checkout.buy()
            BusyIndicator {
                anchors.verticalCenter: parent.verticalCenter
                x: 16
                width: 22
                height: 22
                visible: page.checkout && page.checkout.purchasing
                running: visible
            }
        }
    }
}
