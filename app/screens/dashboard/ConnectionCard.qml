// The connection card: the status line and plan buttons, the traffic row while connected, the plan summary, the
// node summary (opens the node dialog), the routing-mode switch with "Features", and the connect button.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Screens.Dashboard
import Tarvolen.Account.Views

Pane {
    id: card
    objectName: "connectionCard"
    required property DashboardPageState page
    property alias button: buttonState
    signal openNodes()
    signal openFeatures()
    readonly property bool wide: width >= 600
    readonly property color errorColor: "#D32F2F"
    padding: 16
    Material.elevation: 1

    ConnectButtonState { id: buttonState }
    readonly property var statusColors: ({ pending: card.Material.accent, coreFailed: errorColor,
                                           connected: "#2E7D32", sync: errorColor, notConnected: "#E64A19" })

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            BusyIndicator {
                visible: buttonState.pending
                running: visible
                implicitWidth: 18
                implicitHeight: 18
            }
            Text {
                textFormat: Text.PlainText
                visible: !buttonState.pending
                text: buttonState.statusKind === "connected" ? "✔" : buttonState.statusKind === "notConnected" ? "○" : "⚠"
                color: card.statusColors[buttonState.statusKind]
                font.pixelSize: 16
            }
            Text {
                textFormat: Text.PlainText
                objectName: "statusText"
                Layout.fillWidth: true
                text: buttonState.statusText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font.weight: Font.ExtraBold
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
                color: card.Material.foreground
            }
            Button {
                objectName: "renewButton"
                visible: !card.page.trafficExhausted
                Layout.maximumWidth: card.width * 0.4
                text: (card.page.renewing ? "" : (card.page.signedIn ? "⟳ " : "→ ")) + card.page.renewLabel
                enabled: card.page.renewEnabled
                onClicked: card.page.renew()
            }
            Button {
                visible: card.wide && card.page.hasResetOffer && !card.page.trafficExhausted
                Layout.maximumWidth: card.width * 0.5
                text: "↻ " + Messages.text("trafficResetWarningAction")
                Material.accent: card.errorColor
                highlighted: true
                onClicked: card.page.resetTraffic()
            }
        }
        Button {
            Layout.alignment: Qt.AlignRight
            visible: !card.wide && card.page.hasResetOffer && !card.page.trafficExhausted
            text: "↻ " + Messages.text("trafficResetWarningAction")
            Material.accent: card.errorColor
            highlighted: true
            onClicked: card.page.resetTraffic()
        }

        RowLayout {
            objectName: "trafficRow"
            visible: buttonState.running
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: [[Messages.text("proxyRealtimeSpeed"), buttonState.speedText],
                        [Messages.text("sessionProxyTraffic"), buttonState.sessionText]]
                delegate: Rectangle {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: 56
                    radius: 12
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
                    Column {
                        anchors.fill: parent
                        anchors.margins: 8
                        Text { text: modelData[0]; font.pixelSize: 12; color: card.Material.hintTextColor }
                        Text { text: modelData[1]; font.weight: Font.Bold; color: card.Material.foreground }
                    }
                }
            }
        }

        TrafficExhaustedPrompt {
            visible: card.page.trafficExhausted
            Layout.fillWidth: true
            hasReset: card.page.hasResetOffer
            renewing: card.page.renewing
            onResetTraffic: card.page.resetTraffic()
            onRenew: card.page.renew()
        }

        // The plan summary.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: [[Messages.text("expiresOn"), card.page.expiresText, false],
                        [Messages.text("usedTraffic"), card.page.usedText, card.page.usageWarning]]
                delegate: Rectangle {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: 56
                    radius: 12
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
                    Column {
                        anchors.fill: parent
                        anchors.margins: 8
                        Text { text: modelData[0]; font.pixelSize: 12; color: card.Material.hintTextColor }
                        Text {
                            text: modelData[1]
                            font.weight: Font.Bold
                            color: modelData[2] ? card.errorColor : card.Material.foreground
                        }
                    }
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 6
            radius: 3
            color: Qt.rgba(0.5, 0.5, 0.5, 0.18)
            Rectangle {
                width: parent.width * card.page.usageRatio
                height: parent.height
                radius: 3
                color: card.page.usageWarning ? card.errorColor : card.Material.accent
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Text {
                textFormat: Text.PlainText
                objectName: "countdownText"
                Layout.fillWidth: true
                text: card.page.countdownText
                font.pixelSize: 12
                color: card.page.countdownUrgent ? card.errorColor : card.Material.hintTextColor
            }
            Text {
                textFormat: Text.PlainText
                text: card.page.percentText
                font.pixelSize: 12
                color: card.page.usageWarning ? card.errorColor : card.Material.accent
            }
        }

        // The node summary.
        Rectangle {
            objectName: "nodeSummary"
            Layout.fillWidth: true
            implicitHeight: nodeRow.implicitHeight + 16
            radius: 10
            color: "transparent"
            border.color: card.Material.dividerColor
            RowLayout {
                id: nodeRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 10
                Rectangle {
                    width: 36
                    height: 36
                    radius: 8
                    color: Qt.rgba(card.Material.accent.r, card.Material.accent.g, card.Material.accent.b, 0.14)
                    Text { anchors.centerIn: parent; text: "⤳"; color: card.Material.accent; font.pixelSize: 18 }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text { text: Messages.text("nodeSelection"); font.pixelSize: 12; color: card.Material.hintTextColor }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "nodeText"
                        Layout.fillWidth: true
                        text: buttonState.nodeText
                        color: card.Material.accent
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                }
                DelayBadge {
                    visible: buttonState.nodeDelay >= 1
                    delay: buttonState.nodeDelay
                    shown: buttonState.nodeShownDelay
                }
                Text { text: "›"; font.pixelSize: 20; color: card.Material.hintTextColor }
            }
            TapHandler { onTapped: card.openNodes() }
            Accessible.role: Accessible.Button
            Accessible.name: buttonState.nodeText
            Accessible.focusable: true
            Accessible.onPressAction: card.openNodes()
            activeFocusOnTab: true
            Keys.onReturnPressed: card.openNodes()
            Keys.onEnterPressed: card.openNodes()
            Keys.onSpacePressed: card.openNodes()
        }

        // The routing mode and the features.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Row {
                objectName: "modeSwitch"
                Layout.fillWidth: true
                spacing: 4
                Repeater {
                    model: [["rule", "✧ ", "smartRouting", "smartRoutingTooltip"],
                            ["global", "◍ ", "globalProxy", "globalProxyTooltip"]]
                    delegate: SegmentChip {
                        required property var modelData
                        objectName: "mode_" + modelData[0]
                        label: modelData[1] + Messages.text(modelData[2])
                        selected: (modelData[0] === "global") === buttonState.globalMode
                        onTapped: if (!selected) buttonState.chooseMode(modelData[0])
                        HoverHandler { id: modeHover }
                        ToolTip.visible: modeHover.hovered
                        ToolTip.text: Messages.text(modelData[3])
                    }
                }
            }
            Button {
                objectName: "featuresButton"
                text: "⚙ " + Messages.text("features")
                Accessible.name: Messages.text("features")
                flat: true
                ToolTip.visible: hovered
                ToolTip.text: Messages.text("features")
                onClicked: card.openFeatures()
            }
        }

        Button {
            id: connect
            objectName: "connectButton"
            Layout.fillWidth: true
            Layout.minimumHeight: 72
            highlighted: true
            enabled: buttonState.enabled
            onClicked: buttonState.toggle()
            // Its label is drawn by hand: named for assistive technology with the label and the second line. A
            // press from assistive technology clicks as a tap does (this toolkit's button leaves it unhandled).
            Accessible.name: buttonState.label
            Accessible.description: buttonState.secondLine
            Accessible.onPressAction: if (enabled) clicked()
            contentItem: Column {
                spacing: 2
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    BusyIndicator {
                        objectName: "connectRing"
                        visible: buttonState.showRing
                        running: visible
                        width: 20
                        height: 20
                    }
                    Text {
                        visible: !buttonState.showRing
                        text: "⏻"
                        font.pixelSize: 18
                        color: connect.Material.foreground
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "connectLabel"
                        text: buttonState.label
                        font.weight: Font.Bold
                        color: connect.Material.foreground
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "connectSecondLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: text.length > 0
                    text: buttonState.secondLine
                    font.pixelSize: 14
                    color: connect.Material.foreground
                }
            }
        }
    }
}
