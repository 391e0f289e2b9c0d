// After a stored sign-in could not be read: the sign-in is kept; Retry reads it again, "Sign in again" (confirmed)
// forgets it for this run.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Shell

Item {
    id: view
    objectName: "sessionRecoveryView"
    readonly property SessionRecoveryViewState recovery: recovery
    SessionRecoveryViewState { id: recovery }

    ColumnLayout {
        width: Math.min(480, view.width - 48)
        anchors.centerIn: parent
        spacing: 12
        Label { Layout.alignment: Qt.AlignHCenter; text: "🔒︎"; font.pixelSize: 40 }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Messages.text("sessionReadFailureTitle")
            font.pixelSize: 20
            font.weight: Font.Bold
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Messages.text("sessionReadFailureDescription")
        }
        ProgressBar {
            objectName: "recoveryProgress"
            visible: recovery.busy
            indeterminate: true
            Layout.fillWidth: true
        }
        Label {
            objectName: "recoveryFailed"
            visible: recovery.failed
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: Messages.text("sessionRecoveryFailed")
            color: view.Material.color(Material.Red)
        }
        Button {
            objectName: "recoveryRetry"
            Layout.fillWidth: true
            highlighted: true
            enabled: !recovery.busy
            text: "⟳ " + Messages.text("retry")
            onClicked: recovery.retry()
        }
        Button {
            objectName: "recoverySignInAgain"
            Layout.fillWidth: true
            flat: true
            enabled: !recovery.busy
            text: Messages.text("sessionRecoveryLogin")
            onClicked: recovery.signInAgain()
        }
    }
}
