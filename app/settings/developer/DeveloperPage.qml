// The developer page: the developer-mode switch, then Message test, Crash test (pre-release builds only), Clear
// Data and Prune cache. Switching the mode off here keeps the page open.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Screens.Developer

Controls.SubPage {
    id: page
    objectName: "developerPage"
    title: Messages.text("developerMode")
    readonly property DeveloperPageState dev: devState

    DeveloperPageState { id: devState }

    function confirmThen(message, action) {
        AppDialogs.showConfirm(message, (has, ok) => { if (has && ok === true) action() })
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: 16
        clip: true
        contentWidth: width
        contentHeight: column.height
        Column {
            id: column
            width: parent.width
            Controls.CommonCard {
                width: column.width
                height: modeTile.implicitHeight
                type: "filled"
                radius: 18
                Controls.SettingsTile {
                    id: modeTile
                    objectName: "developerModeTile"
                    width: parent.width
                    title: Messages.text("developerMode")
                    tileAction: Controls.SwitchTileAction {
                        value: devState.developerMode
                        onChanged: value => devState.setDeveloperMode(value)
                    }
                }
            }
            Item { width: 1; height: 16 }
            Controls.ListSectionTitle { width: column.width; title: Messages.text("options") }
            Column {
                width: column.width
                spacing: 2
                Repeater {
                    model: [
                        { key: "messageTest", shown: true },
                        { key: "crashTest", shown: devState.showCrashTest },
                        { key: "clearData", shown: true },
                        { key: "pruneCache", shown: true }
                    ]
                    delegate: Controls.CommonCard {
                        required property var modelData
                        visible: modelData.shown
                        width: column.width
                        height: visible ? optionTile.implicitHeight : 0
                        type: "filled"
                        radius: 18
                        Controls.SettingsTile {
                            id: optionTile
                            objectName: "option_" + modelData.key
                            width: parent.width
                            title: Messages.text(modelData.key)
                            tapHandler: () => page.runOption(modelData.key)
                        }
                    }
                }
            }
        }
    }

    function runOption(key) {
        switch (key) {
        case "messageTest": devState.messageTest(); break
        case "crashTest": confirmThen(Messages.text("confirmForceCrashCore"), () => devState.crashConfirmed()); break
        case "clearData": confirmThen(Messages.text("confirmClearAllData"), () => devState.clearDataConfirmed()); break
        case "pruneCache": devState.pruneCache(); break
        }
    }
}
