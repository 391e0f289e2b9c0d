// The application settings page: eight switches, each one field of the application settings record; a change is
// stored at once and saved with the settings (SettingSwitchTile).
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls

Controls.SubPage {
    id: page
    objectName: "applicationSettingsPage"
    title: Messages.text("application")

    // Field, label key, description key, in the page's order.
    readonly property var items: [
        ["minimizeOnExit", "minimizeOnExit", "minimizeOnExitDesc"],
        ["autoLaunch", "autoLaunch", "autoLaunchDesc"],
        ["silentLaunch", "silentLaunch", "silentLaunchDesc"],
        ["autoRun", "autoRun", "autoRunDesc"],
        ["isAnimateToPage", "tabAnimation", "tabAnimationDesc"],
        ["closeConnections", "autoCloseConnections", "autoCloseConnectionsDesc"],
        ["onlyStatisticsProxy", "onlyStatisticsProxy", "onlyStatisticsProxyDesc"],
        ["autoCheckUpdate", "autoCheckUpdate", "autoCheckUpdateDesc"],
        // The one way to the developer page's entry on the tools page.
        ["developerMode", "developerMode", ""]
    ]

    Flickable {
        objectName: "applicationSettingsList"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.height
        Column {
            id: column
            width: parent.width
            // Built once: each tile follows its own field.
            Repeater {
                model: page.items
                delegate: Controls.SettingSwitchTile {
                    required property var modelData
                    objectName: "setting_" + modelData[0]
                    width: column.width
                    provider: "appSettingProvider"
                    path: modelData[0]
                    title: Messages.text(modelData[1])
                    subtitle: modelData[2] ? Messages.text(modelData[2]) : ""
                }
            }
        }
    }
}
