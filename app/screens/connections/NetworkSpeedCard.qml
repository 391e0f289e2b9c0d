// The newest upload and download speed and a line of the recent total speed.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.UiKit.Controls
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Screens.Connections

Item {
    id: root
    objectName: "networkSpeedCard"
    readonly property TrafficCardsState cardState: traffic
    implicitHeight: ControlsLogic.dashboardCardHeight(2)
    TrafficCardsState { id: traffic }

    CommonCard {
        anchors.fill: parent
        headerLabel: Messages.text("networkSpeed")
        headerIcon: "\u21C5"
        Item {
            width: parent.width
            height: root.height - 56
            PlainLabel {
                objectName: "networkSpeedText"
                anchors.right: parent.right
                anchors.rightMargin: 16
                y: -36
                text: traffic.speedText
                font.pixelSize: 12
            }
            LineChartView {
                objectName: "networkSpeedChart"
                x: 16
                width: parent.width - 32
                height: parent.height - 16
                lineColor: Theme.primary
                points: traffic.speedPoints
            }
        }
    }
}
