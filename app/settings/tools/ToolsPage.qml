// The tools page ("Settings"): the main pages that do not fit the navigation ("More", side sheets 400 wide on the
// wide layout), the settings pages and the developer and About entries. Rebuilds on the language and the
// developer mode.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.State
import Tarvolen.Router
import Tarvolen.Controls as Controls
import Tarvolen.Settings.Theme as ThemeSettings
import Tarvolen.Settings.Tools

PageScaffold {
    id: page
    objectName: "toolsPage"
    title: Messages.text("settings")
    readonly property ToolsPageState pageState: toolsState

    ToolsPageState { id: toolsState }
    ProviderValue { id: more; name: "moreToolsSelectorStateProvider" }
    property var moreItems: more.value !== undefined ? more.value.navigationItems : []

    // Glyphs of the entries' icons.
    readonly property var glyphs: ({
        view_timeline: "\u2630", ballot: "\u2637", storage: "\u26C1", style: "\u{1F3A8}", keyboard: "\u2328",
        lock: "\u{1F512}", edit: "\u270E", build: "\u{1F527}", settings: "\u2699", developer_board: "\u{1F4BB}",
        info: "\u2139", article: "\u2261", folder: "\u{1F4C1}", terminal_rounded: "\u276F"
    })
    function glyph(name) { return glyphs[name] !== undefined ? glyphs[name] : "" }

    readonly property var settingsEntries: [
        ["theme", "themeDesc", "style", "qrc:/qt/qml/Tarvolen/Settings/Theme/ThemePage.qml"],
        ["hotkeyManagement", "hotkeyManagementDesc", "keyboard",
         "qrc:/qt/qml/Tarvolen/Screens/Connections/HotkeyManagementPage.qml"],
        ["basicConfig", "basicConfigDesc", "edit", "qrc:/qt/qml/Tarvolen/Settings/Network/BasicConfigPage.qml"],
        ["advancedConfig", "advancedConfigDesc", "build",
         "qrc:/qt/qml/Tarvolen/Settings/Network/AdvancedConfigPage.qml"],
        ["application", "applicationDesc", "settings",
         "qrc:/qt/qml/Tarvolen/Screens/ApplicationSettings/ApplicationSettingsPage.qml"]
    ]

    Flickable {
        id: list
        objectName: "toolsList"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.height
        Column {
            id: column
            width: list.width
            // More
            Controls.ListSectionTitle {
                objectName: "moreTitle"
                visible: page.moreItems.length > 0
                width: column.width
                title: Messages.text("more")
            }
            Repeater {
                model: page.moreItems
                delegate: Controls.SettingsTile {
                    required property var modelData
                    objectName: "moreEntry_" + modelData.label
                    width: column.width
                    title: Messages.text(modelData.label)
                    subtitle: modelData.description ? Messages.text(modelData.description) : ""
                    leadingComponent: Component { PlainLabel { text: page.glyph(modelData.icon); font.pixelSize: 20 } }
                    tileAction: Controls.OpenTileAction {
                        content: PageTable.page(modelData.label)
                        // The sheet takes its content's width: the page asks for the whole 400.
                        properties: ({ implicitWidth: 400 })
                        maxWidth: 400
                        blurBackground: true
                        forcePage: false
                    }
                }
            }
            // Settings
            Controls.ListSectionTitle {
                objectName: "settingsTitle"
                width: column.width
                title: Messages.text("settings")
            }
            ThemeSettings.LanguageItem {
                width: column.width
            }
            Repeater {
                model: page.settingsEntries
                delegate: Controls.SettingsTile {
                    required property var modelData
                    objectName: "settingsEntry_" + modelData[0]
                    width: column.width
                    title: Messages.text(modelData[0])
                    subtitle: Messages.text(modelData[1])
                    leadingComponent: Component { Text { text: page.glyph(modelData[2]); font.pixelSize: 20 } }
                    tileAction: Controls.OpenTileAction {
                        content: modelData[3]
                        blurBackground: true
                        forcePage: true
                    }
                }
            }
            Controls.SettingsTile {
                objectName: "settingsEntry_loopback"
                visible: toolsState.loopbackAvailable
                width: column.width
                title: Messages.text("loopback")
                subtitle: Messages.text("loopbackDesc")
                tapHandler: () => toolsState.openLoopbackTool()
            }
            // Other
            Controls.ListSectionTitle {
                objectName: "otherTitle"
                width: column.width
                title: Messages.text("other")
            }
            Controls.SettingsTile {
                objectName: "otherEntry_developerMode"
                visible: toolsState.developerMode
                width: column.width
                title: Messages.text("developerMode")
                leadingComponent: Component { Text { text: page.glyph("developer_board"); font.pixelSize: 20 } }
                tileAction: Controls.OpenTileAction {
                    content: "qrc:/qt/qml/Tarvolen/Screens/Developer/DeveloperPage.qml"
                    blurBackground: true
                    forcePage: true
                }
            }
            Controls.SettingsTile {
                objectName: "otherEntry_about"
                width: column.width
                title: Messages.text("about")
                leadingComponent: Component { Text { text: page.glyph("info"); font.pixelSize: 20 } }
                tileAction: Controls.OpenTileAction {
                    content: "qrc:/qt/qml/Tarvolen/Account/Mine/AboutPage.qml"
                    blurBackground: true
                    forcePage: true
                }
            }
        }
    }
}
