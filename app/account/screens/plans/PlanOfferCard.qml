// One plan on sale: its name, the chosen period's price, a chip per offered period, its features and Purchase.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

CommonCard {
    id: root
    objectName: "planOfferCard"
    // One entry of PlansPageState.cards.
    property var card: ({})
    signal chipTapped(int chip)
    signal purchaseRequested()
    insets: 20

    ColumnLayout {
        width: root.width - 40
        spacing: 10
        Label {
            objectName: "planName"
            Layout.fillWidth: true
            text: root.card.name
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 20
            font.bold: true
        }
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 36
            Row {
                anchors.verticalCenter: parent.verticalCenter
                Label {
                    objectName: "planPrice"
                    text: root.card.priceText
                    textFormat: Text.PlainText
                    font.pixelSize: 24
                    font.weight: Font.Black
                    color: ControlsLogic.role(Theme.colors, "primary")
                }
                Label {
                    objectName: "planPeriod"
                    visible: root.card.priceText !== ""
                    text: " / " + root.card.periodText
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: root.Material.hintTextColor
                }
            }
        }
        Flickable {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            contentWidth: chips.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            clip: true
            Row {
                id: chips
                objectName: "planChips"
                spacing: 8
                anchors.verticalCenter: parent.verticalCenter
                Repeater {
                    model: root.card.chips
                    Button {
                        required property var modelData
                        required property int index
                        objectName: "planChip"
                        flat: !modelData.selected
                        highlighted: modelData.selected
                        checkable: false
                        text: modelData.title
                        onClicked: root.chipTapped(index)
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: ControlsLogic.role(Theme.colors, "outlineVariant") }
        Repeater {
            model: root.card.features
            PlanFeatureLine {
                required property string modelData
                Layout.fillWidth: true
                text: modelData
            }
        }
        Label {
            objectName: "planNoFeatures"
            visible: root.card.features.length === 0
            text: Messages.text("planIncludedFeatures")
            color: root.Material.hintTextColor
        }
        Button {
            objectName: "planPurchase"
            Layout.fillWidth: true
            highlighted: true
            enabled: root.card.canPurchase
            text: "🛒  " + Messages.text("purchasePlan")
            Accessible.name: Messages.text("purchasePlan")
            onClicked: root.purchaseRequested()
        }
    }
}
