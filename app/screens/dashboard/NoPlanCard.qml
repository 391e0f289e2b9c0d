// Shown in place of the connection card when a configured panel has no active plan for the user.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit

Pane {
    id: card
    objectName: "noPlanCard"
    signal purchase()
    Material.elevation: 1
    padding: 20

    ColumnLayout {
        anchors.fill: parent
        spacing: 14
        RowLayout {
            spacing: 12
            Rectangle {
                width: 44
                height: 44
                radius: 12
                color: Qt.rgba(card.Material.accent.r, card.Material.accent.g, card.Material.accent.b, 0.14)
                Text { anchors.centerIn: parent; text: "★"; font.pixelSize: 20; color: card.Material.accent }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "noPlanTitle"
                    text: Messages.text("noPlanTitle")
                    font.pixelSize: 18
                    font.weight: Font.ExtraBold
                    color: card.Material.foreground
                }
                Text {
                    Layout.fillWidth: true
                    text: Messages.text("noPlanDescription")
                    wrapMode: Text.Wrap
                    color: card.Material.hintTextColor
                }
            }
            Label { text: Messages.text("notActivated"); font.pixelSize: 12 }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: info.implicitHeight + 20
            radius: 10
            color: Qt.rgba(card.Material.accent.r, card.Material.accent.g, card.Material.accent.b, 0.08)
            Text {
                id: info
                anchors.fill: parent
                anchors.margins: 10
                text: "ⓘ  " + Messages.text("autoSyncAfterPurchase")
                wrapMode: Text.Wrap
                color: card.Material.foreground
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: [["⎔", "highSpeedNodes"], ["◔", "dedicatedTraffic"], ["⚡", "oneClickConnection"]]
                delegate: ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 4
                    Text { Layout.alignment: Qt.AlignHCenter; text: modelData[0]; font.pixelSize: 20; color: card.Material.accent }
                    Text {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: Messages.text(modelData[1])
                        font.weight: Font.Bold
                        wrapMode: Text.Wrap
                        color: card.Material.foreground
                    }
                }
            }
        }
        Button {
            objectName: "purchasePlanButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 52
            highlighted: true
            text: "➜ " + Messages.text("purchasePlanNow")
            onClicked: card.purchase()
        }
    }
}
