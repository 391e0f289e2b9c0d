// The one dialog layout (CommonDialog's sizes and rows) on the frosted frame with its shadow.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls

CommonDialog {
    id: dialog
    objectName: "appDialog"
    framed: true

    AppDialogFrame {
        objectName: "appDialogFrame"
        parent: dialog
        z: -1
        anchors.fill: parent
        radius: 28
        blurSigma: 14
        // The route's navigator: what the dialog is shown over.
        backdrop: dialog.parent && dialog.parent.backdrop ? dialog.parent.backdrop : null
        shadow: true
    }
}
