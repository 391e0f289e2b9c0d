// The account card: whose account, which plan and until when in the header; the balances, the exhaustion prompt,
// the usage and the buy, renew or reset buttons in the body, each under the condition its state computed.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

Rectangle {
    id: card
    // MinePageState.card.
    property var card: ({})
    signal primaryAction()
    signal resetTraffic()
    readonly property color errorTone: ControlsLogic.role(Theme.colors, "error")
    readonly property color primaryTone: ControlsLogic.role(Theme.colors, "primary")
    function field(name, fallback) { return card.card[name] !== undefined ? card.card[name] : fallback }
    implicitHeight: frame.implicitHeight
    radius: 18
    color: ControlsLogic.role(Theme.colors, "surfaceContainerLow")
    border.width: 1
    border.color: ControlsLogic.role(Theme.colors, "outlineVariant")
    clip: true

    ColumnLayout {
        id: frame
        width: parent.width
        spacing: 0
        // Header.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 32
            color: ControlsLogic.role(Theme.colors, "surfaceContainerHigh")
            radius: 18
            RowLayout {
                id: header
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    PlainLabel {
                        objectName: "cardTitle"
                        Layout.fillWidth: true
                        text: card.field("title", "—")
                        font.bold: true
                        font.pixelSize: 17
                        elide: Text.ElideRight
                    }
                    Rectangle {
                        radius: 10
                        color: Qt.rgba(card.primaryTone.r, card.primaryTone.g, card.primaryTone.b, 0.14)
                        implicitWidth: badge.implicitWidth + 16
                        implicitHeight: badge.implicitHeight + 6
                        PlainLabel { id: badge; objectName: "planBadge"; anchors.centerIn: parent; text: card.field("planBadge", "—"); color: card.primaryTone }
                    }
                }
                ColumnLayout {
                    spacing: 4
                    PlainLabel {
                        objectName: "statusLabel"
                        Layout.alignment: Qt.AlignRight
                        text: card.field("statusLabel", "")
                        color: card.Material.hintTextColor
                    }
                    PlainLabel {
                        objectName: "statusValue"
                        Layout.alignment: Qt.AlignRight
                        text: card.field("statusValue", "—")
                        font.bold: true
                        color: card.primaryTone
                    }
                }
            }
        }
        // Body.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 12
            Rectangle {
                objectName: "autoSyncInfo"
                visible: card.field("showsInfoBox", false)
                Layout.fillWidth: true
                implicitHeight: info.implicitHeight + 20
                radius: 12
                color: Qt.rgba(card.primaryTone.r, card.primaryTone.g, card.primaryTone.b, 0.08)
                RowLayout {
                    id: info
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 8
                    Text { text: "ⓘ"; color: card.primaryTone; font.pixelSize: 16 }
                    Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: Messages.text("autoSyncAfterPurchase") }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Text { text: "👛"; font.pixelSize: 20 }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: Messages.text("balance"); color: card.Material.hintTextColor }
                    PlainLabel { objectName: "balanceText"; text: card.field("balanceText", "—"); font.bold: true }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: Messages.text("commission"); color: card.Material.hintTextColor }
                    PlainLabel { objectName: "commissionText"; text: card.field("commissionText", "—"); font.bold: true }
                }
            }
            TrafficExhaustedPrompt {
                visible: card.field("showsPrompt", false)
                Layout.fillWidth: true
                hasReset: card.field("hasReset", false)
                canRenew: card.field("primaryEnabled", false)
                renewing: false
                onResetTraffic: card.resetTraffic()
                onRenew: card.primaryAction()
            }
            ColumnLayout {
                id: usage
                objectName: "usageRow"
                visible: card.field("showsUsage", false)
                Layout.fillWidth: true
                spacing: 6
                readonly property color tone: card.field("usageWarning", false) ? card.errorTone : card.Material.foreground
                RowLayout {
                    Layout.fillWidth: true
                    Label { Layout.fillWidth: true; text: Messages.text("usedTraffic"); color: card.Material.hintTextColor }
                    PlainLabel { objectName: "usageText"; text: card.field("usageText", ""); color: usage.tone; font.bold: true }
                }
                ProgressBar {
                    objectName: "usageBar"
                    Layout.fillWidth: true
                    from: 0
                    to: 1
                    value: card.field("usedRatio", 0)
                    Material.accent: card.field("usageWarning", false) ? card.errorTone : card.primaryTone
                }
            }
            Button {
                objectName: "cardPrimary"
                visible: card.field("showsPrimaryButton", true)
                enabled: card.field("primaryEnabled", false)
                Layout.fillWidth: true
                highlighted: true
                text: (card.field("primaryRenews", false) ? "⟳  " : "🛍  ") + card.field("primaryText", "")
                Accessible.name: card.field("primaryText", "")
                onClicked: card.primaryAction()
            }
            Button {
                objectName: "cardReset"
                visible: card.field("showsResetButton", false)
                Layout.fillWidth: true
                highlighted: true
                Material.accent: card.errorTone
                text: "↻  " + Messages.text("trafficResetWarningAction")
                Accessible.name: Messages.text("trafficResetWarningAction")
                onClicked: card.resetTraffic()
            }
        }
    }
}
