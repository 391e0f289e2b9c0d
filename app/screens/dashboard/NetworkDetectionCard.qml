// The dashboard's "Network detection" card: the country flag and public address of the last check, a small
// progress indicator while one runs, or "Timeout" in red; the information button explains where the data comes
// from. `detection` is the card's state (NetworkDetectionCard), `textScale` the application's text scale.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit

Pane {
    id: card
    required property var detection
    property real textScale: 1.0
    readonly property real scaled: (textScale - 1) * 0.5 + 1
    implicitHeight: detection ? detection.cardHeight(1, textScale) : 0
    padding: 16
    Material.elevation: 1

    TextMetrics {
        id: titleMedium
        font.pixelSize: 16
        font.weight: Font.Medium
        text: "X"
    }
    TextMetrics {
        id: bodyMedium
        font.pixelSize: 14
        text: "X"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: titleMedium.height + 16
            spacing: 8
            PlainLabel {
                visible: card.detection && card.detection.hasInfo
                text: card.detection ? card.detection.flag : ""
                font.family: "Twemoji"
                font.pixelSize: 16
                color: Qt.rgba(card.Material.foreground.r, card.Material.foreground.g, card.Material.foreground.b, 204 / 255)
            }
            Text {
                visible: !(card.detection && card.detection.hasInfo)
                text: "\u{1F310}"
                font.pixelSize: 16
                color: card.Material.foreground
            }
            Text {
                Layout.fillWidth: true
                text: Messages.text("networkDetection")
                font.pixelSize: 14
                font.weight: Font.Medium
                elide: Text.ElideRight
                color: card.Material.foreground
            }
            RoundButton {
                Layout.preferredWidth: 32 * card.scaled
                Layout.preferredHeight: 32 * card.scaled
                flat: true
                text: "\u2139"
                onClicked: tipDialog.open()
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: bodyMedium.height + 2
            PlainLabel {
                objectName: "detectedIp"
                anchors.verticalCenter: parent.verticalCenter
                visible: card.detection && card.detection.hasInfo
                text: card.detection ? card.detection.ip : ""
                font.pixelSize: 15
                color: Qt.rgba(card.Material.foreground.r, card.Material.foreground.g, card.Material.foreground.b, 204 / 255)
            }
            BusyIndicator {
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                visible: card.detection && card.detection.loading
                running: visible
            }
            Text {
                objectName: "detectionTimeout"
                anchors.verticalCenter: parent.verticalCenter
                visible: card.detection && card.detection.timedOut
                text: "Timeout"
                font.pixelSize: 15
                color: card.Material.color(Material.Red)
            }
        }
        Item { Layout.fillHeight: true }
    }

    Dialog {
        id: tipDialog
        title: Messages.text("tip")
        modal: true
        anchors.centerIn: Overlay.overlay
        standardButtons: Dialog.Ok
        Label {
            text: Messages.text("detectionTip")
            wrapMode: Text.WordWrap
        }
    }
}
