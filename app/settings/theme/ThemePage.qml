// The theme page: theme mode, the seed colours with their scheme variant, pure black and text scale, each one a
// write of the theme settings, which re-theme the application at once. Back while a colour is marked for removal
// only leaves removal mode.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Settings.Theme

Controls.SubPage {
    id: page
    objectName: "themePage"
    title: Messages.text("theme")
    readonly property ThemePageState pageState: themeState

    ThemePageState { id: themeState }

    PopGuard {
        anchors.fill: parent
        handler: () => !themeState.back()
        Flickable {
            objectName: "themeList"
            anchors.fill: parent
            clip: true
            contentWidth: width
            contentHeight: column.height
            Column {
                id: column
                width: parent.width
                // Theme mode
                Controls.SectionHeader {
                    width: column.width
                    icon: "\u263C"
                    label: Messages.text("themeMode")
                }
                Item { width: 1; height: 16 }
                ListView {
                    objectName: "themeModeRow"
                    x: 16
                    width: column.width - 32
                    height: 56
                    orientation: ListView.Horizontal
                    spacing: 16
                    model: [["system", "auto"], ["light", "light"], ["dark", "dark"]]
                    delegate: Controls.CommonCard {
                        id: modeCard
                        required property var modelData
                        objectName: "themeMode_" + modelData[0]
                        width: 120
                        height: 56
                        isSelected: themeState.themeMode === modelData[0]
                        pressHandler: function () { themeState.setThemeMode(modelData[0]) }
                        Item {
                            width: modeCard.width
                            height: modeCard.height
                            Row {
                                anchors.centerIn: parent
                                spacing: 8
                                Text {
                                    text: ({system: "\u25D0", light: "\u2600", dark: "\u263E"})[modeCard.modelData[0]]
                                    font.pixelSize: 18
                                    color: modeCard.foreground
                                }
                                Label { text: Messages.text(modeCard.modelData[1]); color: modeCard.foreground }
                            }
                        }
                    }
                }
                Item { width: 1; height: 16 }
                // Theme colour
                Controls.SectionHeader {
                    id: colorHeader
                    width: column.width
                    icon: "\u{1F3A8}"
                    label: Messages.text("themeColor")
                    actions: [
                        Button {
                            objectName: "schemeButton"
                            visible: !themeState.removalMode
                            text: Messages.text(themeState.schemeVariant + "Scheme")
                            onClicked: page.pickVariant()
                        },
                        Button {
                            objectName: "cancelRemovalButton"
                            visible: themeState.removalMode
                            text: Messages.text("cancel")
                            onClicked: themeState.cancelRemoval()
                        },
                        Item { width: 8; height: 1; visible: resetButton.visible },
                        RoundButton {
                            id: resetButton
                            objectName: "resetButton"
                            visible: !themeState.removalMode && !themeState.atDefaults
                            text: "\u21BB"
                            font.pixelSize: 20
                            onClicked: AppDialogs.showConfirm(Messages.text("resetTip"),
                                                              (has, ok) => { if (has && ok === true) themeState.reset() })
                        }
                    ]
                }
                Item { width: 1; height: 16 }
                Flow {
                    id: grid
                    objectName: "colorGrid"
                    x: 16
                    width: column.width - 32
                    spacing: 16
                    readonly property real cell: themeState.gridCell(width)
                    Repeater {
                        model: themeState.entries
                        delegate: Item {
                            required property var modelData
                            required property int index
                            objectName: "colorCell_" + index
                            width: grid.cell
                            height: grid.cell
                            ColorSchemeSwatch {
                                objectName: "colorSwatch_" + parent.index
                                anchors.fill: parent
                                seedColor: parent.modelData
                                selected: parent.modelData === themeState.primaryColor
                                onTapped: themeState.select(parent.modelData)
                                onLongPressed: themeState.longPress(parent.modelData)
                            }
                            RoundButton {
                                objectName: "deleteColorButton"
                                visible: themeState.removalMode && parent.modelData === themeState.markedColor
                                anchors.centerIn: parent
                                text: "\u{1F5D1}"
                                font.pixelSize: 30
                                onClicked: AppDialogs.showConfirm(
                                               Messages.text("deleteTip", [Messages.text("colorSchemes")]),
                                               (has, ok) => { if (has && ok === true) themeState.deleteMarked() })
                            }
                        }
                    }
                    Item {
                        objectName: "addColorCell"
                        visible: !themeState.removalMode
                        width: grid.cell
                        height: grid.cell
                        RoundButton {
                            objectName: "addColorButton"
                            anchors.fill: parent
                            text: "+"
                            font.pixelSize: 32
                            onClicked: page.addColor()
                        }
                    }
                }
                Item { width: 1; height: 16 }
                Controls.SettingsTile {
                    objectName: "pureBlackTile"
                    width: column.width
                    title: Messages.text("pureBlackMode")
                    tileAction: Controls.SwitchTileAction {
                        value: themeState.pureBlack
                        onChanged: v => themeState.setPureBlack(v)
                    }
                }
                Item { width: 1; height: 16 }
                Controls.SettingsTile {
                    objectName: "textScaleTile"
                    width: column.width
                    title: Messages.text("textScale")
                    tileAction: Controls.SwitchTileAction {
                        value: themeState.textScaleEnabled
                        onChanged: v => themeState.setTextScaleEnabled(v)
                    }
                }
                Row {
                    x: 16
                    width: column.width - 32
                    spacing: 4
                    Slider {
                        objectName: "textScaleSlider"
                        width: parent.width - percent.width - 4
                        from: 0.8
                        to: 1.4
                        value: themeState.textScale
                        enabled: themeState.textScaleEnabled
                        onMoved: themeState.setTextScale(value)
                    }
                    PlainLabel {
                        id: percent
                        objectName: "textScalePercent"
                        anchors.verticalCenter: parent.verticalCenter
                        text: themeState.percentText(themeState.textScale)
                    }
                }
                Item { width: 1; height: 32 }
            }
        }
    }

    function pickVariant() {
        const variants = themeState.variants()
        AppDialogs.showDialog("qrc:/qt/qml/Tarvolen/Controls/OptionPickerDialog.qml",
                              { title: Messages.text("colorSchemes"), options: variants,
                                value: themeState.schemeVariant,
                                texts: variants.map(v => Messages.text(v + "Scheme")) },
                              (hasResult, value) => { if (hasResult && value !== undefined) themeState.setSchemeVariant(value) })
    }
    function addColor() {
        AppDialogs.showDialog("qrc:/qt/qml/Tarvolen/UiKit/ColorPaletteDialog.qml", { preview: rolePreview },
                              (hasResult, value) => { if (hasResult && value !== undefined && value !== null)
                                                          themeState.addColor(value) })
    }
    Component {
        id: rolePreview
        SeedSchemePreview {
            id: seeded
            height: roles.height
            ColorRolePreview {
                id: roles
                width: seeded.width
                colors: seeded.colors
            }
        }
    }
}
