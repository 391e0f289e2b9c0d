// The basic configuration page: the global kernel options laid over every profile, one row per field in a fixed
// order (LAN access and unified delay before the appended system DNS).
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Settings.Network

Controls.SubPage {
    id: page
    objectName: "basicConfigPage"
    title: Messages.text("basicConfig")
    readonly property Item rowList: column

    Flickable {
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.height
        Column {
            id: column
            objectName: "basicConfigRows"
            width: parent.width
            UserAgentItem { width: column.width }
            KeepAliveIntervalItem { width: column.width }
            TestUrlItem { width: column.width }
            PortItem { width: column.width }
            MapSettingItem {
                objectName: "hostsItem"
                width: column.width
                path: "hosts"
                title: "Hosts"
                subtitle: Messages.text("hostsDesc")
            }
            Controls.SettingSwitchTile {
                objectName: "ipv6Item"
                width: column.width
                provider: "patchVexloConfigProvider"
                path: "ipv6"
                title: "IPv6"
                subtitle: Messages.text("ipv6Desc")
            }
            Controls.SettingSwitchTile {
                objectName: "allowLanItem"
                width: column.width
                provider: "patchVexloConfigProvider"
                path: "allowLan"
                title: Messages.text("allowLan")
                subtitle: Messages.text("allowLanDesc")
            }
            Controls.SettingSwitchTile {
                objectName: "unifiedDelayItem"
                width: column.width
                provider: "patchVexloConfigProvider"
                path: "unifiedDelay"
                title: Messages.text("unifiedDelay")
                subtitle: Messages.text("unifiedDelayDesc")
            }
            Controls.SettingSwitchTile {
                objectName: "appendSystemDnsItem"
                width: column.width
                provider: "networkSettingProvider"
                path: "appendSystemDns"
                title: Messages.text("appendSystemDns")
                subtitle: Messages.text("appendSystemDnsTip")
            }
            MappedSwitchItem {
                objectName: "findProcessItem"
                width: column.width
                provider: "patchVexloConfigProvider"
                path: "findProcessMode"
                onValue: "always"
                offValue: "off"
                title: Messages.text("findProcessMode")
                subtitle: Messages.text("findProcessModeDesc")
            }
            Controls.SettingSwitchTile {
                objectName: "tcpConcurrentItem"
                width: column.width
                provider: "patchVexloConfigProvider"
                path: "tcpConcurrent"
                title: Messages.text("tcpConcurrent")
                subtitle: Messages.text("tcpConcurrentDesc")
            }
            MappedSwitchItem {
                objectName: "geodataLoaderItem"
                width: column.width
                provider: "patchVexloConfigProvider"
                path: "geodataLoader"
                onValue: "memconservative"
                offValue: "standard"
                title: Messages.text("geodataLoader")
                subtitle: Messages.text("geodataLoaderDesc")
            }
            MappedSwitchItem {
                objectName: "externalControllerItem"
                width: column.width
                provider: "patchVexloConfigProvider"
                path: "externalController"
                onValue: "open"
                offValue: "close"
                title: Messages.text("externalController")
                // Open, it shows where it listens and the secret a dashboard needs.
                subtitle: setting.value === onValue
                          ? Messages.text("externalControllerAddress", ["127.0.0.1:9090", String(controllerSecret.value)])
                          : Messages.text("externalControllerDesc")
                readonly property Controls.SettingItem controllerSecret: Controls.SettingItem {
                    provider: "patchVexloConfigProvider"
                    path: "secret"
                }
            }
        }
    }
}
