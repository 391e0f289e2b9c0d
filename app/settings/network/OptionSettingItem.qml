// A setting picked from `options` (value names as stored) in the option picker; the subtitle shows the current
// value's name.
import QtQuick
import Tarvolen.Controls

SettingsTile {
    id: tile
    property alias provider: setting.provider
    property alias path: setting.path
    property var options: []
    readonly property SettingItem setting: SettingItem { id: setting }
    subtitle: String(setting.value)
    tileAction: OptionsTileAction {
        title: tile.title
        options: tile.options
        value: setting.value
        onChanged: v => setting.store(v)
    }
}
