// A dashboard card with "Options" and a switch: the system-proxy card (the stored setting), the TUN card (the
// core's reported state, in a tooltip telling what it needs) or the VPN card. A press opens its settings sheet.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls
import Tarvolen.Screens.Connections

Item {
    id: root
    objectName: kind + "Card"
    // "systemProxy", "tun" or "vpn".
    property string kind: "systemProxy"
    readonly property SwitchCardsState cardState: switches
    implicitHeight: ControlsLogic.dashboardCardHeight(1)
    SwitchCardsState { id: switches }

    CommonCard {
        anchors.fill: parent
        pressHandler: function () {
            Sheets.showSheet(Qt.resolvedUrl("SwitchCardSheet.qml"), { kind: root.kind }, 0, function () {})
        }
        headerLabel: root.kind === "vpn" ? "VPN" : Messages.text(root.kind)
        headerIcon: root.kind === "tun" ? "\u2197" : "\u21C4"
        ToolTip.visible: root.kind === "tun" && hovered.hovered
        ToolTip.text: Messages.text("tunDesc")
        HoverHandler { id: hovered }
        Item {
            width: parent.width
            height: root.height - 56
            Label {
                x: 16
                anchors.verticalCenter: toggle.verticalCenter
                text: Messages.text("options")
                opacity: 0.8
            }
            Switch {
                id: toggle
                objectName: "cardSwitch"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.bottom: parent.bottom
                checked: root.kind === "tun" ? switches.tunEnabled
                       : root.kind === "vpn" ? switches.vpnEnabled : switches.systemProxy
                onToggled: {
                    if (root.kind === "tun") switches.setTun(checked)
                    else if (root.kind === "vpn") switches.setVpn(checked)
                    else switches.setSystemProxy(checked)
                }
            }
        }
    }
}
