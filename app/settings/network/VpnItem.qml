// The VPN switch of the dashboard's VPN sheet.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls

SettingSwitchTile {
    objectName: "vpnItem"
    provider: "vpnSettingProvider"
    path: "enable"
    title: "VPN"
    subtitle: Messages.text("vpnEnableDesc")
}
