// A text setting edited in the text input dialog: any non-empty text, stored as typed (blanks included); the
// subtitle shows it.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls

SettingsTile {
    id: tile
    property alias provider: setting.provider
    property alias path: setting.path
    property int maxLength: 255
    readonly property SettingItem setting: SettingItem { id: setting }
    subtitle: String(setting.value)
    tileAction: InputTileAction {
        title: tile.title
        value: String(setting.value)
        maxLength: tile.maxLength
        validator: text => text === "" ? Messages.text("emptyTip", [tile.title]) : null
        onChanged: v => setting.store(v)
    }
}
