// The warning box shown when the data allowance is used up: reset the traffic (when the plan sells a reset) or
// renew. Each press is logged before it is handed on.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views

Rectangle {
    id: prompt
    objectName: "trafficExhaustedPrompt"
    property bool hasReset: false
    property bool canRenew: true
    property bool renewing: false
    signal resetTraffic()
    signal renew()
    readonly property color onContainer: "#410E0B"
    implicitHeight: column.implicitHeight + 24
    radius: 16
    color: "#F9DEDC"
    border.color: "#B3261E"
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        RowLayout {
            spacing: 8
            Text { text: "⚠"; color: prompt.onContainer; font.pixelSize: 18 }
            Text {
                Layout.fillWidth: true
                text: Messages.text("trafficExhaustedTitle")
                font.weight: Font.Bold
                color: prompt.onContainer
                wrapMode: Text.Wrap
            }
        }
        Text {
            Layout.fillWidth: true
            text: Messages.text(prompt.hasReset ? "trafficExhaustedDescription" : "trafficExhaustedRenewalDescription")
            color: prompt.onContainer
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "promptResetTraffic"
                visible: prompt.hasReset
                text: "↻ " + Messages.text("resetTraffic")
                highlighted: true
                Material.accent: "#B3261E"
                onClicked: {
                    AccountViews.logTrafficPromptAction("reset")
                    prompt.resetTraffic()
                }
            }
            Button {
                objectName: "promptRenew"
                text: (prompt.renewing ? "" : "⟳ ") + Messages.text("renewSubscription")
                flat: true
                enabled: !prompt.renewing && prompt.canRenew
                onClicked: {
                    AccountViews.logTrafficPromptAction("renew")
                    prompt.renew()
                }
                BusyIndicator {
                    visible: prompt.renewing
                    running: prompt.renewing
                    width: 16
                    height: 16
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
