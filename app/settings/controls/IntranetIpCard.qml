// The dashboard card of the machine's local address: a progress indicator while it is detected, "No network"
// without one, else the address, one line cut with an ellipsis (its whole text on a long press).
import QtQuick
import QtQuick.Controls
import Tarvolen.State
import Tarvolen.UiKit
import Tarvolen.Controls

Item {
    id: root
    objectName: "intranetIpCard"
    implicitHeight: ControlsLogic.dashboardCardHeight(1)
    ProviderValue { id: localIp; name: "localIpProvider" }
    // "detecting", "none" or "address".
    readonly property string state_: localIp.value === undefined || localIp.value === null ? "detecting"
                                     : localIp.value === "" ? "none" : "address"

    CommonCard {
        anchors.fill: parent
        pressHandler: function () {}
        headerLabel: Messages.text("intranetIP")
        headerIcon: "\uD83D\uDDA5"
        Item {
            width: parent.width
            height: root.height - 56
            Item {
                objectName: "intranetIpValue"
                x: 16
                width: parent.width - 32
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                height: 20 + 2
                FadeThroughSwitcher {
                    anchors.fill: parent
                    key: root.state_
                    sourceComponent: root.state_ === "detecting" ? progress : valueText
                }
            }
        }
    }
    Component {
        id: progress
        BusyIndicator {
            objectName: "intranetIpProgress"
            width: 18
            height: 18
            padding: 2
            running: true
        }
    }
    Component {
        id: valueText
        OverflowTooltipText {
            objectName: "intranetIpText"
            width: root.width - 32
            maximumLineCount: 1
            text: root.state_ === "none" ? Messages.text("noNetwork") : String(localIp.value)
            font.pixelSize: 15
            opacity: 0.8
        }
    }
}
