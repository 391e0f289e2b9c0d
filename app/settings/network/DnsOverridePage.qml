// The DNS page: the override flag, then the DNS part of the kernel patch in two sections; every tile watches its
// own field and none is ever hidden. Reset (confirmed) writes the default DNS part and keeps the flag. Nothing
// here talks to the core: the next set-up carries the change.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Settings.Network

Controls.SubPage {
    id: page
    objectName: "dnsOverridePage"
    title: "DNS"
    readonly property Item rowList: column
    readonly property NetworkRowsState rows: NetworkRowsState {}

    function resetDnsSettings() {
        AppDialogs.showConfirm(Messages.text("resetTip"), (has, ok) => { if (has && ok === true) page.rows.resetDns() })
    }

    actions: [
        ToolButton {
            objectName: "dnsResetButton"
            text: "\u21BA"
            ToolTip.visible: hovered
            ToolTip.text: Messages.text("reset")
            onClicked: page.resetDnsSettings()
        }
    ]

    Flickable {
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.height
        Column {
            id: column
            objectName: "dnsRows"
            width: parent.width
            Controls.SettingSwitchTile {
                objectName: "dns_override"
                width: column.width
                provider: "overrideDnsProvider"
                path: ""
                title: Messages.text("overrideDns")
                subtitle: Messages.text("overrideDnsDesc")
            }
            Controls.ListSectionTitle { width: column.width; title: Messages.text("options") }
            Controls.SettingSwitchTile {
                objectName: "dns_enable"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.enable"
                title: Messages.text("status"); subtitle: Messages.text("statusDesc")
            }
            TextSettingItem {
                objectName: "dns_listen"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.listen"; maxLength: 255
                title: Messages.text("listen")
            }
            Controls.SettingSwitchTile {
                objectName: "dns_useHosts"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.useHosts"
                title: Messages.text("useHosts")
            }
            Controls.SettingSwitchTile {
                objectName: "dns_useSystemHosts"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.useSystemHosts"
                title: Messages.text("useSystemHosts")
            }
            Controls.SettingSwitchTile {
                objectName: "dns_ipv6"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.ipv6"
                title: "IPv6"
            }
            Controls.SettingSwitchTile {
                objectName: "dns_respectRules"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.respectRules"
                title: Messages.text("respectRules"); subtitle: Messages.text("respectRulesDesc")
            }
            Controls.SettingSwitchTile {
                objectName: "dns_preferH3"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.preferH3"
                title: "PreferH3"; subtitle: Messages.text("preferH3Desc")
            }
            OptionSettingItem {
                objectName: "dns_enhancedMode"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.enhancedMode"
                options: ["normal", "fakeIp", "redirHost", "hosts"]
                title: Messages.text("dnsMode")
            }
            TextSettingItem {
                objectName: "dns_fakeIpRange"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.fakeIpRange"; maxLength: 64
                title: Messages.text("fakeipRange")
            }
            ListSettingItem {
                objectName: "dns_fakeIpFilter"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.fakeIpFilter"; maxLength: 512
                title: Messages.text("fakeipFilter")
            }
            ListSettingItem {
                objectName: "dns_defaultNameserver"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.defaultNameserver"; maxLength: 2048
                title: Messages.text("defaultNameserver"); subtitle: Messages.text("defaultNameserverDesc")
            }
            MapSettingItem {
                objectName: "dns_nameserverPolicy"; width: column.width
                path: "dns.nameserverPolicy"
                title: Messages.text("nameserverPolicy"); subtitle: Messages.text("nameserverPolicyDesc")
            }
            ListSettingItem {
                objectName: "dns_nameserver"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.nameserver"; maxLength: 2048
                title: Messages.text("nameserver"); subtitle: Messages.text("nameserverDesc")
            }
            ListSettingItem {
                objectName: "dns_fallback"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.fallback"; maxLength: 2048
                title: Messages.text("fallback"); subtitle: Messages.text("fallbackDesc")
            }
            ListSettingItem {
                objectName: "dns_proxyServerNameserver"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.proxyServerNameserver"; maxLength: 2048
                title: Messages.text("proxyNameserver"); subtitle: Messages.text("proxyNameserverDesc")
            }
            Controls.ListSectionTitle { width: column.width; title: Messages.text("fallbackFilter") }
            Controls.SettingSwitchTile {
                objectName: "dns_fallbackFilter_geoip"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.fallbackFilter.geoip"
                title: "Geoip"
            }
            TextSettingItem {
                objectName: "dns_fallbackFilter_geoipCode"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.fallbackFilter.geoipCode"; maxLength: 16
                title: Messages.text("geoipCode")
            }
            ListSettingItem {
                objectName: "dns_fallbackFilter_geosite"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.fallbackFilter.geosite"; maxLength: 128
                title: "Geosite"
            }
            ListSettingItem {
                objectName: "dns_fallbackFilter_ipcidr"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.fallbackFilter.ipcidr"; maxLength: 64
                title: Messages.text("ipcidr")
            }
            ListSettingItem {
                objectName: "dns_fallbackFilter_domain"; width: column.width
                provider: "patchVexloConfigProvider"; path: "dns.fallbackFilter.domain"; maxLength: 512
                title: Messages.text("domain")
            }
        }
    }
}
