// A switch over a two-valued setting: on shows and stores `onValue`, off `offValue` (value names as stored).
import QtQuick
import Tarvolen.Controls

SettingsTile {
    id: tile
    property alias provider: setting.provider
    property alias path: setting.path
    property string onValue
    property string offValue
    readonly property SettingItem setting: SettingItem { id: setting }
    tileAction: SwitchTileAction {
        value: setting.value === tile.onValue
        onChanged: v => setting.store(v ? tile.onValue : tile.offValue)
    }
}
