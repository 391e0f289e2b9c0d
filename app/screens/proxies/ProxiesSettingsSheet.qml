// The view settings: one row of chips per field of the proxies style; a chip stores its value at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Screens.Proxies

Item {
    id: sheet
    objectName: "proxiesSettingsSheet"
    readonly property ProxiesSettingsState settingsState: settingsState
    implicitHeight: 480

    ProxiesSettingsState { id: settingsState }

    SheetScaffold {
        anchors.fill: parent
        title: settingsState.title
        Flickable {
            contentHeight: sections.height + 32
            clip: true
            Column {
                id: sections
                width: sheet.width
                Repeater {
                    model: settingsState.sections
                    delegate: Column {
                        id: section
                        required property var modelData
                        readonly property string field: modelData.field
                        objectName: "section_" + modelData.field
                        width: sections.width
                        PlainLabel {
                            objectName: "sectionTitle"
                            x: 16
                            topPadding: 24
                            bottomPadding: 8
                            text: modelData.title
                            font.pixelSize: 14
                            color: sheet.Material.accent
                        }
                        Flickable {
                            width: parent.width
                            height: chipRow.height
                            contentWidth: chipRow.width + 32
                            flickableDirection: Flickable.HorizontalFlick
                            clip: true
                            Row {
                                id: chipRow
                                x: 16
                                spacing: 16
                                Repeater {
                                    model: modelData.chips
                                    delegate: Button {
                                        required property var modelData
                                        objectName: "chip_" + modelData.label
                                        text: modelData.label
                                        checkable: true
                                        checked: modelData.selected
                                        flat: !modelData.selected
                                        onClicked: settingsState.choose(section.field, modelData.value)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
