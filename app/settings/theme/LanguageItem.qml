// The language row of the tools page: the stored locale's name ("Default" when none), picked among Default and
// the four languages; Default clears the stored locale.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Settings.Theme

Controls.SettingsTile {
    id: item
    objectName: "languageItem"
    readonly property ThemePageState choice: ThemePageState { id: langState }
    property string current: langState.locale()
    Connections {
        target: langState
        function onLocaleChanged() { item.current = langState.locale() }
    }
    function nameOf(tag) { return tag === "" ? Messages.text("defaultText") : Messages.text(tag) }
    title: Messages.text("language")
    subtitle: nameOf(current)
    leadingComponent: Component { Text { text: "\u{1F310}"; font.pixelSize: 20 } }
    tileAction: Controls.OptionsTileAction {
        title: Messages.text("language")
        options: langState.localeOptions()
        value: item.current
        textOf: o => item.nameOf(o)
        onChanged: v => { if (v !== undefined) langState.setLocale(v) }
    }
}
