// A payment method's icon in a small tinted square: its picture fitted, a small spinner while it downloads, the
// wallet when there is none or it cannot be drawn.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

Rectangle {
    id: root
    objectName: "paymentMethodIcon"
    property alias iconUrl: item.iconUrl
    readonly property string state: item.state
    width: 40
    height: 40
    radius: 10
    color: ControlsLogic.role(Theme.colors, "primaryContainer")
    PaymentMethodIconItem {
        id: item
        objectName: "paymentMethodIconItem"
        anchors.fill: parent
        anchors.margins: 6
    }
    BusyIndicator {
        objectName: "paymentMethodIconProgress"
        anchors.centerIn: parent
        width: 22
        height: 22
        visible: item.state === "loading"
        running: visible
    }
    Label {
        objectName: "paymentMethodIconWallet"
        anchors.centerIn: parent
        visible: item.state === "wallet"
        text: "👛"
        color: ControlsLogic.role(Theme.colors, "primary")
    }
}
