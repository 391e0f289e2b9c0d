// The password change: the current password, the new one and its confirmation, checked as typed when Confirm is
// pressed; the error stays under the confirmation until the next press. Pops {newPassword, oldPassword}.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

CommonDialog {
    id: dialog
    objectName: "passwordDialog"
    signal popRequested(var result)
    signal dismissRequested()
    // The AccountSettingsState whose check decides.
    property QtObject checker
    property string passwordDialogError: ""
    title: Messages.text("changePassword")

    Column {
        width: Math.min(420, dialog.innerWidth)
        spacing: 12
        DialogTextField {
            id: current
            objectName: "oldPasswordField"
            width: parent.width
            label: Messages.text("oldPassword")
            field.echoMode: TextInput.Password
            field.passwordCharacter: "•"
            field.Accessible.name: Messages.text("oldPassword")
        }
        DialogTextField {
            id: next
            objectName: "newPasswordField"
            width: parent.width
            label: Messages.text("newPassword")
            field.echoMode: TextInput.Password
            field.passwordCharacter: "•"
            field.Accessible.name: Messages.text("newPassword")
        }
        DialogTextField {
            id: confirmation
            objectName: "confirmPasswordField"
            width: parent.width
            label: Messages.text("confirmNewPassword")
            field.echoMode: TextInput.Password
            field.passwordCharacter: "•"
            field.Accessible.name: Messages.text("confirmNewPassword")
            errorText: dialog.passwordDialogError
        }
    }

    function confirm() {
        const error = dialog.checker ? dialog.checker.passwordError(current.text, next.text, confirmation.text) : ""
        dialog.passwordDialogError = error
        if (error === "") dialog.popRequested({ newPassword: next.text, oldPassword: current.text })
    }

    actions: [
        Button {
            objectName: "cancelButton"
            flat: true
            text: Messages.text("cancel")
            onClicked: dialog.dismissRequested()
        },
        Button {
            objectName: "confirmButton"
            highlighted: true
            text: Messages.text("confirm")
            onClicked: dialog.confirm()
        }
    ]
    Component.onCompleted: current.field.forceActiveFocus()
}
