// The page of the navigation item "resources": the kernel's periodic geodata update and the four geodata files,
// each with its size and age, its download URL (Edit) and an update now (Sync).
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Screens.Resources

PageScaffold {
    id: page
    objectName: "resourcesPage"
    title: Messages.text("resources")
    isLoading: false
    readonly property GeoResourcesState geo: geoState

    GeoResourcesState {
        id: geoState
        onUrlRefused: (title, message) => AppDialogs.showDialog("qrc:/qt/qml/Tarvolen/UiKit/ConfirmDialog.qml",
                                                                 { title: title, message: message }, () => {})
        onSyncFailed: message => AppDialogs.showConfirm(message, () => {})
    }

    function editInterval() {
        AppDialogs.showDialog("qrc:/qt/qml/Tarvolen/UiKit/TextInputDialog.qml",
                              { title: Messages.text("geoAutoUpdateInterval"), value: geoState.intervalValue,
                                suffixText: Messages.text("hours"), numeric: true,
                                validator: text => geoState.intervalError(text) },
                              (has, value) => { if (has && value !== undefined) geoState.submitInterval(value) })
    }
    function editUrl(index) {
        const item = geoState.items[index]
        AppDialogs.showDialog(Qt.resolvedUrl("GeoUrlDialog.qml"),
                              { title: item.name, value: item.url, resetValue: item.defaultUrl,
                                validator: text => geoState.urlError(text) },
                              (has, value) => {
                                  if (has && value !== undefined && value !== null && page.visible)
                                      geoState.submitUrl(index, value)
                              })
    }

    Flickable {
        objectName: "resourcesList"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.height + 16
        Column {
            id: column
            width: parent.width
            Controls.ListSectionTitle { width: column.width; title: Messages.text("geoOptions") }
            Controls.SettingsTile {
                objectName: "geoAutoUpdateTile"
                width: column.width
                title: Messages.text("geoAutoUpdate")
                tileAction: Controls.SwitchTileAction {
                    value: geoState.autoUpdate
                    onChanged: value => geoState.setAutoUpdate(value)
                }
            }
            Controls.SettingsTile {
                objectName: "geoIntervalTile"
                width: column.width
                title: Messages.text("geoAutoUpdateInterval")
                tapHandler: () => page.editInterval()
                trailingComponent: PlainLabel {
                    objectName: "geoIntervalText"
                    text: geoState.intervalText
                    font.weight: Font.Medium
                }
            }
            Controls.ListSectionTitle { width: column.width; title: Messages.text("geoResources") }
            Repeater {
                model: geoState.items
                delegate: GeoResourceItem {
                    required property var modelData
                    required property int index
                    width: column.width
                    item: modelData
                    onEditRequested: page.editUrl(index)
                    onSyncRequested: geoState.sync(index)
                }
            }
        }
    }
}
