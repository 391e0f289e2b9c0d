// The configuration a set-up of the profile would send to the core, read-only; produced once after the first
// frame, a progress indicator until then.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Screens.Profiles

Item {
    id: page
    objectName: "profilePreviewPage"
    property alias profileId: previewState.profileId
    readonly property ProfilePreviewState preview: previewState

    ProfilePreviewState { id: previewState }
    Component.onCompleted: Qt.callLater(previewState.opened)

    SheetScaffold {
    anchors.fill: parent
    title: previewState.title

    Item {
        BusyIndicator {
            anchors.centerIn: parent
            visible: !previewState.loaded
            running: visible
        }
        ScrollView {
            anchors.fill: parent
            visible: previewState.loaded
            TextArea {
                objectName: "previewText"
                readOnly: true
                selectByMouse: true
                font.family: "JetBrains Mono"
                text: previewState.text
            }
        }
    }
    }
}
