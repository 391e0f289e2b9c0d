// The VPN's own system-proxy switch, on the dashboard's VPN sheet.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls

SettingSwitchTile {
    objectName: "vpnSystemProxyItem"
    provider: "vpnSettingProvider"
    path: "systemProxy"
    title: Messages.text("systemProxy")
    subtitle: Messages.text("systemProxyDesc")
}
