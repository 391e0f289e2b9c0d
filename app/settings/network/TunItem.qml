// The TUN switch: shows whether the core's TUN device is really on, not the stored wish; a change is a request
// to the TUN switching queue, so a failed request leaves the switch where it was.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.State
import Tarvolen.Controls
import Tarvolen.Settings.Network

SettingsTile {
    id: tile
    objectName: "tunItem"
    readonly property ProviderValue realTun: ProviderValue { name: "realTunEnableProvider" }
    readonly property NetworkRowsState rows: NetworkRowsState {}
    title: Messages.text("tun")
    subtitle: Messages.text("tunDesc")
    tileAction: SwitchTileAction {
        value: tile.realTun.value === true
        onChanged: v => tile.rows.setTun(v)
    }
}
