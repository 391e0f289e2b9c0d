// A window with the shared controls on a page and a navigator for their dialogs, light or dark.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.Controls
import Tarvolen.Style
import Tarvolen.UiKit

ApplicationWindow {
    id: window
    width: 900
    height: 700
    visible: true
    property bool dark: false
    Material.theme: dark ? Material.Dark : Material.Light
    readonly property Item navigator: harnessRoot
    property var switched: []
    property var opened: []
    // Black and white stripes where a dialog opens, for its frame's blur.
    property bool stripes: false
    Binding { target: Theme; property: "dark"; value: window.dark }
    Binding {
        target: Theme
        property: "colors"
        value: window.dark ? ({ primary: "#adc6ff", surface: "#111318", surfaceContainerLow: "#191b20",
                                surfaceContainerHighest: "#33353a", secondaryContainer: "#3e4759",
                                surfaceContainerHigh: "#282a2f", surfaceContainer: "#1d2024", outlineVariant: "#8e9099",
                                onSurface: "#e2e2e9", onSurfaceVariant: "#c4c6d0", error: "#ffb4ab" })
                           : ({ primary: "#356ff6", surface: "#f9f9ff", surfaceContainerLow: "#f3f3fa",
                                surfaceContainerHighest: "#e2e2e9", secondaryContainer: "#dae2f9",
                                surfaceContainerHigh: "#e7e8ee", surfaceContainer: "#edeef4", outlineVariant: "#74777f",
                                onSurface: "#191c20", onSurfaceVariant: "#44474e", error: "#ba1a1a" })
    }

    Item {
        id: harnessRoot
        objectName: "harnessRoot"
        anchors.fill: parent
        Rectangle {
            objectName: "pageBackground"
            anchors.fill: parent
            color: Theme.surface
        }
        Column {
            x: 24
            y: 24
            width: 400
            spacing: 12
            CommonCard {
                objectName: "harnessCard"
                width: 400
                height: 120
                headerLabel: "Intranet IP"
                pressHandler: function () {}
                Item { width: 10; height: 10 }
            }
            CommonCard {
                objectName: "harnessSelectedCard"
                width: 400
                height: 60
                isSelected: true
                pressHandler: function () {}
                Item { width: 10; height: 10 }
            }
            SettingsTile {
                objectName: "harnessSwitchTile"
                width: 400
                title: "Allow LAN"
                subtitle: "Let other devices connect"
                tileAction: SwitchTileAction { value: true; onChanged: v => window.switched.push(v) }
            }
            SettingsTile {
                objectName: "harnessOptionsTile"
                width: 400
                title: "Log level"
                tileAction: OptionsTileAction {
                    title: "Log level"
                    options: ["debug", "info", "warning", "error", "silent"]
                    value: "info"
                }
            }
            SettingsTile {
                objectName: "harnessOpenTile"
                width: 400
                title: "Open"
                tileAction: OpenTileAction {
                    content: Qt.resolvedUrl("OpenedContent.qml")
                    onResult: v => window.opened.push(v)
                }
            }
            EmojiText {
                objectName: "harnessEmoji"
                width: 400
                plainText: "\uD83C\uDDEF\uD83C\uDDF5 Tokyo <b>01</b>"
                font.pixelSize: 16
                color: Theme.contentOnSurface
            }
        }
        // An action menu's panel as its popup shows it.
        ActionMenu {
            objectName: "harnessMenu"
            x: 460
            y: 500
            items: [{ label: "Edit", onPressed: function () {} }, { label: "Delete", onPressed: function () {} }]
        }
        Row {
            objectName: "harnessStripes"
            visible: window.stripes
            x: 250
            y: 300
            Repeater {
                model: 100
                Rectangle { required property int index; width: 4; height: 100; color: index % 2 ? "white" : "black" }
            }
        }
        // Three rows of one group: rounded ends, square middle, dividers under all but the last.
        Column {
            objectName: "harnessGroup"
            x: 460
            y: 24
            width: 300
            Repeater {
                model: 3
                GroupedListTile {
                    required property int index
                    objectName: "harnessGroupRow" + index
                    width: 300
                    title: "Row " + index
                    position: ControlsLogic.itemPosition(index, 3)
                }
            }
        }
    }
}
