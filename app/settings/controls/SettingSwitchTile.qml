// A settings switch: a SettingsTile whose switch shows one boolean field of a settings state and whose tap
// stores the flipped value (SettingItem).
import QtQuick
import Tarvolen.Controls

SettingsTile {
    id: tile
    objectName: "settingSwitchTile"
    property alias provider: setting.provider
    property alias path: setting.path
    readonly property SettingItem setting: SettingItem { id: setting }
    tileAction: SwitchTileAction {
        value: setting.value === true
        onChanged: v => setting.store(v)
    }
}
