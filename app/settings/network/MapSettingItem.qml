// A map of texts of the kernel patch ("hosts", "dns.nameserverPolicy") edited in the key-value editor in its
// stored order; leaving the editor stores what it returns, an emptied map too.
import QtQuick
import Tarvolen.Controls
import Tarvolen.Settings.Network

SettingsTile {
    id: tile
    property alias path: setting.path
    readonly property SettingItem setting: SettingItem { id: setting; provider: "patchVexloConfigProvider" }
    readonly property NetworkRowsState rows: NetworkRowsState {}
    tileAction: OpenTileAction {
        content: "qrc:/qt/qml/Tarvolen/Editors/Lists/KeyValueEditorPage.qml"
        properties: {
            setting.rebuilds
            return { title: tile.title, items: tile.rows.patchMapEntries(tile.path) }
        }
        onResult: v => { if (v !== undefined) setting.store(v) }
    }
}
