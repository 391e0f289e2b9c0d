// The icon page inside the group editor: the preview and the URL field, then the recorded icons matching it (or
// "No records"). The frame's back returns the field's text; a tapped record returns its address.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.UiKit.Icons
import Tarvolen.Editors.ProxyGroups

SheetScaffold {
    id: dialog
    objectName: "iconEditDialog"
    property string icon
    readonly property IconEditState iconState: IconEditState { id: iconState }
    signal finished(var result)
    title: Messages.text("icon")
    canGoBack: true
    backHandler: () => dialog.finished(iconState.closeResult())
    Component.onCompleted: iconState.start(icon)
    StackView.onRemoved: iconState.close()

    ColumnLayout {
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 52
            spacing: 0
            Item {
                objectName: "iconPreview"
                Layout.preferredWidth: 52 * iconState.previewSlot
                Layout.fillHeight: true
                IconFileItem {
                    anchors.fill: parent
                    path: iconState.previewFile
                    svg: iconState.previewSvg
                    opacity: iconState.previewOpacity
                    scale: iconState.previewScale
                }
            }
            Item { Layout.preferredWidth: 12 * iconState.previewSlot; height: 1 }
            TextField {
                objectName: "iconUrlField"
                Layout.fillWidth: true
                placeholderText: Messages.text("iconUrl")
                maximumLength: iconState.maxLength
                text: iconState.text
                onTextEdited: iconState.text = text
            }
        }
        Label {
            visible: iconState.suggestions.length > 0
            text: Messages.text("iconRecords")
            font.bold: true
        }
        EmptyStateView {
            objectName: "noRecords"
            visible: iconState.suggestions.length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            label: Messages.text("noRecords")
        }
        ListView {
            objectName: "iconRecords"
            visible: iconState.suggestions.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: iconState.suggestions
            delegate: ItemDelegate {
                required property var modelData
                required property int index
                width: ListView.view.width
                onClicked: dialog.finished(iconState.pick(index))
                contentItem: RowLayout {
                    spacing: 12
                    CachedIconImage { Layout.preferredWidth: 28; Layout.preferredHeight: 28; url: modelData.url }
                    PlainLabel { Layout.fillWidth: true; text: modelData.url; elide: Text.ElideRight; maximumLineCount: 1 }
                }
            }
        }
    }
}
