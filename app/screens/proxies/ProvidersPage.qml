// The providers page: the proxy providers and the rule providers with their Upload and Sync buttons, and the
// title bar's update-all action; failures of an update-all come in one dialog afterwards.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Screens.Proxies

Item {
    id: page
    objectName: "providersPage"
    readonly property ProvidersPageState providersState: providersState
    implicitHeight: 520

    ProvidersPageState {
        id: providersState
        onUpdateFailures: rows => AppDialogs.showDialog(Qt.resolvedUrl("UpdateFailuresDialog.qml"),
                                                        { rows: rows }, function() {})
        onSyncFailed: message => AppDialogs.showConfirm(message, function() {})
    }

    SheetScaffold {
        anchors.fill: parent
        title: providersState.title
        actions: [{ icon: "sync", onPressed: function() { providersState.updateAll() } }]
        Flickable {
            contentHeight: column.height + 16
            clip: true
            Column {
                id: column
                width: page.width
                Repeater {
                    model: providersState.sections
                    delegate: Column {
                        id: section
                        required property var modelData
                        width: column.width
                        PlainLabel {
                            objectName: "providersSectionTitle"
                            x: 16
                            topPadding: 24
                            bottomPadding: 8
                            text: section.modelData.title
                            color: page.Material.accent
                        }
                        Repeater {
                            model: section.modelData.items
                            delegate: ProviderItem {
                                required property var modelData
                                width: section.width
                                item: modelData
                                onUploadRequested: providersState.pickAndUpload(modelData.name)
                                onSyncRequested: providersState.sync(modelData.name)
                            }
                        }
                    }
                }
            }
        }
    }
}
