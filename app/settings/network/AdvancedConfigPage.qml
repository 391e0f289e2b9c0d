// The advanced configuration page: an index of the network, on-demand, DNS, added-rules and script pages; the
// script entry opens the scripts of the current profile.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls

Controls.SubPage {
    id: page
    objectName: "advancedConfigPage"
    title: Messages.text("advancedConfig")
    readonly property Item rowList: column

    Flickable {
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.height
        Column {
            id: column
            objectName: "advancedConfigRows"
            width: parent.width
            Controls.SettingsTile {
                objectName: "networkEntry"
                width: column.width
                title: Messages.text("network")
                subtitle: Messages.text("networkDesc")
                tileAction: Controls.OpenTileAction { content: Qt.resolvedUrl("NetworkSettingsPage.qml") }
            }
            Controls.SettingsTile {
                objectName: "onDemandEntry"
                width: column.width
                title: Messages.text("onDemand")
                subtitle: Messages.text("onDemandDesc")
                tileAction: Controls.OpenTileAction { content: "qrc:/qt/qml/Tarvolen/Editors/Lists/OnDemandPage.qml" }
            }
            Controls.SettingsTile {
                objectName: "dnsEntry"
                width: column.width
                title: "DNS"
                subtitle: Messages.text("dnsDesc")
                tileAction: Controls.OpenTileAction { content: Qt.resolvedUrl("DnsOverridePage.qml") }
            }
            Controls.SettingsTile {
                objectName: "addedRulesEntry"
                width: column.width
                title: Messages.text("addedRules")
                subtitle: Messages.text("controlGlobalAddedRules")
                tileAction: Controls.OpenTileAction { content: "qrc:/qt/qml/Tarvolen/Editors/Rules/AddedRulesPage.qml" }
            }
            Controls.SettingsTile {
                objectName: "scriptEntry"
                width: column.width
                title: Messages.text("script")
                subtitle: Messages.text("overrideScript")
                tileAction: Controls.OpenTileAction { content: Qt.resolvedUrl("ProfileScriptsPage.qml") }
            }
        }
    }
}
