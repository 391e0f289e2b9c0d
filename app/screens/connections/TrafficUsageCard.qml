// The running connection's upload and download totals: a ring of the two (each one byte more, so both show),
// a legend when it fits, and the two amounts.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.UiKit.Controls
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Screens.Connections

Item {
    id: root
    objectName: "trafficUsageCard"
    readonly property TrafficCardsState cardState: traffic
    readonly property color uploadColor: Theme.primaryContainer
    readonly property color downloadColor: Theme.colors.secondaryContainer !== undefined
                                          ? Theme.colors.secondaryContainer : "#D8E2FF"
    implicitHeight: ControlsLogic.dashboardCardHeight(2)
    TrafficCardsState { id: traffic }
    TextMetrics { id: uploadLabel; text: Messages.text("upload") }
    TextMetrics { id: downloadLabel; text: Messages.text("download") }

    CommonCard {
        anchors.fill: parent
        headerLabel: Messages.text("trafficUsage")
        headerIcon: "\u25D4"
        Column {
            x: 16
            width: parent.width - 32
            spacing: 8
            Row {
                width: parent.width
                spacing: 8
                DonutChartView {
                    id: ring
                    objectName: "trafficRing"
                    width: 72
                    height: 72
                    segments: [{ value: traffic.ringUpload, color: root.uploadColor },
                               { value: traffic.ringDownload, color: root.downloadColor }]
                }
                Column {
                    objectName: "trafficLegend"
                    visible: traffic.legendShown(parent.width - ring.width - 8, uploadLabel.width, downloadLabel.width)
                    spacing: 4
                    anchors.verticalCenter: parent.verticalCenter
                    Repeater {
                        model: [{ text: uploadLabel.text, color: root.uploadColor },
                                { text: downloadLabel.text, color: root.downloadColor }]
                        delegate: Row {
                            required property var modelData
                            spacing: 4
                            Rectangle { width: 20; height: 8; radius: 3; color: modelData.color
                                        anchors.verticalCenter: parent.verticalCenter }
                            PlainLabel { text: modelData.text; elide: Text.ElideRight }
                        }
                    }
                }
            }
            Repeater {
                model: [{ arrow: "\u2191", value: traffic.uploadValue, unit: traffic.uploadUnit, color: root.uploadColor },
                        { arrow: "\u2193", value: traffic.downloadValue, unit: traffic.downloadUnit,
                          color: root.downloadColor }]
                delegate: Item {
                    required property var modelData
                    width: parent.width
                    height: amount.implicitHeight
                    PlainLabel { id: arrow; text: modelData.arrow; color: modelData.color; font.pixelSize: 14 }
                    PlainLabel { id: amount; x: arrow.width + 8; text: modelData.value; font.pixelSize: 12 }
                    PlainLabel { anchors.right: parent.right; text: modelData.unit; font.pixelSize: 12; opacity: 0.6 }
                }
            }
        }
    }
}
