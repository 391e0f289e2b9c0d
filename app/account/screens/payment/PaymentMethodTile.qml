// One payment method: its icon, name and fee, the total with the fee, and a tap that starts the payment. Every
// tile is off while a payment is being started; the chosen one shows a progress indicator for its total.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

ItemDelegate {
    id: tile
    objectName: "paymentMethodTile"
    // {id, name, icon, feeLine, totalText, starting, enabled}
    property var method: ({})
    signal chosen()
    enabled: method.enabled === true
    implicitHeight: 72
    background: Rectangle {
        radius: 12
        color: ControlsLogic.role(Theme.colors, "surfaceContainer")
        border.color: ControlsLogic.role(Theme.colors, "outlineVariant")
        opacity: tile.enabled ? 1 : 0.6
    }
    onClicked: tile.chosen()
    contentItem: RowLayout {
        spacing: 12
        PaymentMethodIcon { Layout.preferredWidth: 36; Layout.preferredHeight: 36; iconUrl: tile.method.icon || "" }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainLabel { Layout.fillWidth: true; text: tile.method.name || ""; font.weight: Font.Bold; elide: Text.ElideRight }
            PlainLabel {
                objectName: "paymentFeeLine"
                Layout.fillWidth: true
                text: tile.method.feeLine || ""
                color: tile.Material.hintTextColor
                elide: Text.ElideRight
            }
        }
        PlainLabel {
            objectName: "paymentTotal"
            visible: tile.method.starting !== true
            text: tile.method.totalText || ""
            font.weight: Font.Bold
        }
        Label { visible: tile.method.starting !== true; text: "›"; font.pixelSize: 20 }
        BusyIndicator {
            objectName: "paymentStarting"
            visible: tile.method.starting === true
            running: visible
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }
    }
}
