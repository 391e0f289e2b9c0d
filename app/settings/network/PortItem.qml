// The mixed port, shown; a tap opens the ports dialog, which stores what it changes itself.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls

SettingsTile {
    objectName: "portItem"
    readonly property SettingItem setting: SettingItem {
        id: setting
        provider: "patchVexloConfigProvider"
        path: "mixedPort"
    }
    title: Messages.text("port")
    subtitle: String(setting.value)
    tapHandler: function () {
        AppDialogs.showDialog("qrc:/qt/qml/Tarvolen/Settings/Ports/PortsDialog.qml", {}, function () {})
    }
}
