// The chain-proxy page of the side panel: the switch and the route, the saved chains (tap selects and switches
// chaining on; the menu edits or deletes), and "Add proxy chain". Everything is disabled while a change runs.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Screens.Dashboard

Item {
    id: page
    objectName: "chainProxyListPage"
    property alias pageState: chain
    signal closeRequested()

    ChainProxyPageState {
        id: chain
        onEditorRequested: function(id) {
            entryDialog.editId = id
            entryDialog.open()
        }
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: 16
        clip: true
        contentHeight: column.height
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 10
            PanelHeader {
                Layout.fillWidth: true
                title: "⛓ " + Messages.text("chainProxy")
                onCloseRequested: page.closeRequested()
            }
            Label {
                Layout.fillWidth: true
                text: Messages.text("chainProxySubtitle", [chain.serviceName])
                wrapMode: Text.Wrap
                opacity: 0.7
            }
            Label { text: Messages.text("accessMethod"); font.bold: true }
            RowLayout {
                Layout.fillWidth: true
                Label { visible: !chain.busy; text: "⬡" }
                BusyIndicator { visible: chain.busy; running: visible; implicitWidth: 20; implicitHeight: 20 }
                ColumnLayout {
                    Layout.fillWidth: true
                    Label { text: Messages.text("enableChainProxy") }
                    Label {
                        Layout.fillWidth: true
                        text: Messages.text("chainProxyDisabledHint", [chain.serviceName])
                        wrapMode: Text.Wrap
                        opacity: 0.7
                        font.pixelSize: 12
                    }
                }
                Switch {
                    objectName: "chainSwitch"
                    enabled: !chain.busy
                    checked: chain.chainEnabled
                    onToggled: chain.toggle(checked)
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Label { text: "⤳"; color: chain.chainEnabled ? page.Material.accent : page.Material.foreground }
                Label {
                    Layout.fillWidth: true
                    text: Messages.text("chainProxyRoute", [chain.serviceName])
                    wrapMode: Text.Wrap
                }
                PlainLabel {
                    objectName: "routeState"
                    text: chain.chainEnabled ? Messages.text("enabled") : Messages.text("notEnabled")
                }
            }
            Label { text: Messages.text("chainProxyProfiles"); font.bold: true }
            Label {
                Layout.fillWidth: true
                text: Messages.text("chainProxySelectHint")
                wrapMode: Text.Wrap
                opacity: 0.7
            }
            Label {
                objectName: "chainEmpty"
                visible: chain.rows.length === 0
                Layout.fillWidth: true
                text: Messages.text("chainProxyEmpty")
                wrapMode: Text.Wrap
            }
            Repeater {
                objectName: "chainRows"
                model: chain.rows
                delegate: ItemDelegate {
                    objectName: "chain-profile-" + modelData.id
                    Layout.fillWidth: true
                    enabled: !chain.busy
                    highlighted: modelData.selected
                    onClicked: chain.select(modelData.id)
                    contentItem: RowLayout {
                        PlainLabel { text: modelData.selected ? "◉" : "○" }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            PlainLabel { objectName: "chainTitle"; text: modelData.title; elide: Text.ElideRight; Layout.fillWidth: true }
                            PlainLabel { text: modelData.subtitle; opacity: 0.7; font.pixelSize: 12 }
                            PlainLabel { visible: modelData.selected; text: modelData.status; font.pixelSize: 12 }
                        }
                        ToolButton {
                            objectName: "chainMenu"
                            text: "⋮"
                            enabled: !chain.busy
                            onClicked: rowMenu.open()
                            Menu {
                                id: rowMenu
                                MenuItem { objectName: "chainEdit"; height: 48; text: Messages.text("edit"); onTriggered: chain.openEditor(modelData.id) }
                                MenuItem { objectName: "chainDelete"; height: 48; text: Messages.text("delete"); onTriggered: chain.remove(modelData.id) }
                            }
                        }
                    }
                }
            }
            Button {
                objectName: "chainAdd"
                enabled: !chain.busy
                text: "+ " + Messages.text("chainProxyAdd")
                onClicked: chain.openEditor("")
            }
        }
    }

    ChainProxyEntryDialog {
        id: entryDialog
        objectName: "chainProxyEntryDialog"
        parent: Overlay.overlay
        onFinished: function(saved) { chain.editorClosed(saved) }
    }
}
