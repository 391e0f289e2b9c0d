// The TCP keep-alive interval in seconds: a whole number the kernel can read (0 and negatives included); Reset in
// the dialog stores 30. It reaches the kernel at the next set-up only.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls
import Tarvolen.Settings.Network

SettingsTile {
    id: tile
    objectName: "keepAliveIntervalItem"
    readonly property SettingItem setting: SettingItem {
        id: setting
        provider: "patchVexloConfigProvider"
        path: "keepAliveInterval"
    }
    readonly property NetworkRowsState rows: NetworkRowsState {}
    title: Messages.text("keepAliveIntervalDesc")
    subtitle: Messages.text("secondsCount", [String(setting.value)])
    tileAction: InputTileAction {
        title: Messages.text("keepAliveIntervalDesc")
        value: String(setting.value)
        suffixText: Messages.text("seconds")
        resetValue: "30"
        maxLength: 10
        validator: text => tile.rows.keepAliveMessage(text) || null
        onChanged: v => { if (v !== undefined) tile.rows.storeKeepAlive(v) }
    }
}
