// The configuration a set-up of the profile would send to the core, in the code editor read-only; produced once
// after the first frame, the editor's progress indicator until then.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Screens.Profiles
import Tarvolen.Editors.CodeEditor

Item {
    id: page
    objectName: "profilePreviewPage"
    property alias profileId: previewState.profileId
    readonly property ProfilePreviewState preview: previewState

    ProfilePreviewState { id: previewState }
    Component.onCompleted: Qt.callLater(previewState.opened)

    CodeEditorPage {
        anchors.fill: parent
        title: previewState.title
        languages: ["yaml"]
        content: previewState.loaded ? previewState.text : null
    }
}
