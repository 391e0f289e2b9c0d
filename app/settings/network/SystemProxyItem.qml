// The system-proxy switch: shows the stored flag; a change goes to the system-proxy action (which stores the flag
// and sets the desktop's proxy), its refusal or failure shown as a connection failure.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls
import Tarvolen.Settings.Network

SettingsTile {
    id: tile
    objectName: "systemProxyItem"
    readonly property SettingItem setting: SettingItem {
        id: setting
        provider: "networkSettingProvider"
        path: "systemProxy"
    }
    readonly property NetworkRowsState rows: NetworkRowsState {}
    title: Messages.text("systemProxy")
    subtitle: Messages.text("systemProxyDesc")
    tileAction: SwitchTileAction {
        value: setting.value === true
        onChanged: v => tile.rows.setSystemProxy(v)
    }
}
