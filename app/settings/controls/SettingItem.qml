// The settings item pattern: one field of one settings state, watched alone (`value` changes, and `rebuilds`
// counts up, only when that field changes), and a change stored as a copy of the state with that field replaced
// (Notifiers.updateSetting: nothing is stored when the value is equal). `store(undefined)` (a dismissed dialog)
// does nothing.
import QtQml
import Tarvolen.State

QtObject {
    id: item
    // The settings state ("appSettingProvider", "patchVexloConfigProvider", ...) and the field's path in it.
    property string provider
    property string path
    readonly property var value: watched.value
    property int rebuilds: 0

    readonly property ProviderValue watched: ProviderValue {
        name: item.provider
        path: item.path
        onValueChanged: item.rebuilds++
    }
    function store(v) {
        if (v === undefined) return false
        return Notifiers.updateSetting(item.provider, item.path, v)
    }
}
