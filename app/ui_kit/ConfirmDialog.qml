// The standard confirmation: the message (selectable, shown as its characters, 300 wide and scrolling past 200
// high), then Cancel (false; optional) and Confirm (true), each with its own text when the caller gives one.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

CommonDialog {
    id: dialog
    objectName: "confirmDialog"
    signal popRequested(var result)
    signal dismissRequested()
    property string message
    property bool cancelButton: true
    property string confirmText: Messages.text("confirm")
    property string cancelText: Messages.text("cancel")
    title: Messages.text("tip")

    Flickable {
        id: messageScroll
        objectName: "confirmMessageScroll"
        width: Math.min(300, parent.width)
        height: Math.min(200, contentHeight)
        contentWidth: width
        contentHeight: messageText.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: messageScroll.contentHeight > messageScroll.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
        TextEdit {
            id: messageText
            objectName: "confirmMessage"
            width: messageScroll.width
            // Messages carry outside names and core errors: never markup.
            textFormat: TextEdit.PlainText
            text: dialog.message
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            font.pixelSize: 14
            font.weight: Font.Medium
            color: dialog.Material.foreground
        }
    }
    actions: cancelButton ? [cancel, confirm] : [confirm]
    Button {
        id: cancel
        objectName: "cancelButton"
        flat: true
        visible: dialog.cancelButton
        text: dialog.cancelText
        onClicked: dialog.popRequested(false)
    }
    Button {
        id: confirm
        objectName: "confirmButton"
        flat: true
        text: dialog.confirmText
        onClicked: dialog.popRequested(true)
    }
}
