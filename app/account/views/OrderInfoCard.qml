// The order on the payment page: plan, number, original price, amount due and the pending status.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

Item {
    id: root
    objectName: "orderInfoCard"
    property string orderNumber
    property string planName
    // Cents.
    property real fullAmount: 0
    property real amountDue: 0
    readonly property color primary: ControlsLogic.role(Theme.colors, "primary")
    implicitHeight: column.implicitHeight + 40

    StoreGradientCard { anchors.fill: parent; primary: root.primary }
    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: root.width - 40
        spacing: 8
        Label {
            text: Messages.text("orderInformation")
            font.pixelSize: 18
            font.weight: Font.Black
            color: ControlsLogic.role(Theme.colors, "onPrimary")
        }
        OrderDetailRow { objectName: "orderPlanRow"; Layout.fillWidth: true; label: Messages.text("plan"); value: root.planName }
        OrderDetailRow { objectName: "orderNumberRow"; Layout.fillWidth: true; label: Messages.text("orderNumber"); value: root.orderNumber }
        OrderDetailRow {
            objectName: "orderOriginalRow"
            Layout.fillWidth: true
            label: Messages.text("originalPrice")
            value: AccountViews.money(root.fullAmount)
        }
        OrderDetailRow {
            objectName: "orderDueRow"
            Layout.fillWidth: true
            label: Messages.text("amountDue")
            value: AccountViews.money(root.amountDue)
        }
        OrderDetailRow { objectName: "orderStatusRow"; Layout.fillWidth: true; label: Messages.text("status"); value: Messages.text("orderPending") }
    }
}
