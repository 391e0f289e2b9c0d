// The standard confirmation: the message, then Cancel (false; optional) and Confirm (true).
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

CommonDialog {
    id: dialog
    objectName: "confirmDialog"
    signal popRequested(var result)
    signal dismissRequested()
    property string message
    property bool cancelButton: true
    title: Messages.text("tip")

    Label {
        objectName: "confirmMessage"
        width: parent.width
        text: dialog.message
        wrapMode: Text.Wrap
    }
    actions: cancelButton ? [cancel, confirm] : [confirm]
    Button {
        id: cancel
        objectName: "cancelButton"
        flat: true
        visible: dialog.cancelButton
        text: Messages.text("cancel")
        onClicked: dialog.popRequested(false)
    }
    Button {
        id: confirm
        objectName: "confirmButton"
        flat: true
        text: Messages.text("confirm")
        onClicked: dialog.popRequested(true)
    }
}
