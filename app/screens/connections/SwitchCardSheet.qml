// The sheet a switch card opens, titled as its card: the network settings' rows for that switch (TUN; system
// proxy and bypass list; VPN and its system proxy).
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Settings.Network

Item {
    id: sheet
    objectName: kind + "Sheet"
    // "systemProxy", "tun" or "vpn".
    property string kind: "systemProxy"
    implicitHeight: 240

    SheetScaffold {
        objectName: "switchSheetScaffold"
        anchors.fill: parent
        title: sheet.kind === "vpn" ? "VPN" : Messages.text(sheet.kind)
        Flickable {
            anchors.fill: parent
            clip: true
            contentWidth: width
            contentHeight: rows.height
            Column {
                id: rows
                objectName: "switchSheetRows"
                width: parent.width
                TunItem { visible: sheet.kind === "tun"; width: rows.width }
                SystemProxyItem { visible: sheet.kind === "systemProxy"; width: rows.width }
                BypassDomainItem { visible: sheet.kind === "systemProxy"; width: rows.width }
                VpnItem { visible: sheet.kind === "vpn"; width: rows.width }
                VpnSystemProxyItem { visible: sheet.kind === "vpn"; width: rows.width }
            }
        }
    }
}
