// The delay-test URL: an http(s) URL with a host; Reset in the dialog stores the built-in one.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls
import Tarvolen.Settings.Network

SettingsTile {
    id: tile
    objectName: "testUrlItem"
    readonly property SettingItem setting: SettingItem {
        id: setting
        provider: "appSettingProvider"
        path: "testUrl"
    }
    readonly property NetworkRowsState rows: NetworkRowsState {}
    title: Messages.text("testUrl")
    subtitle: String(setting.value)
    tileAction: InputTileAction {
        title: Messages.text("testUrl")
        value: String(setting.value)
        resetValue: tile.rows.defaultTestUrl
        maxLength: 2048
        validator: text => tile.rows.testUrlMessage(text) || null
        onChanged: v => setting.store(v)
    }
}
