// A list of texts edited in the list editor; leaving the editor stores what it returns, an emptied list too.
import QtQuick
import Tarvolen.Controls

SettingsTile {
    id: tile
    property alias provider: setting.provider
    property alias path: setting.path
    property int maxLength: 512
    readonly property SettingItem setting: SettingItem { id: setting }
    tileAction: OpenTileAction {
        content: "qrc:/qt/qml/Tarvolen/Editors/Lists/ListEditorPage.qml"
        properties: ({ title: tile.title, items: setting.value || [], maxLength: tile.maxLength })
        onResult: v => { if (v !== undefined) setting.store(v) }
    }
}
