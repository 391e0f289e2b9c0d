// The hotkey recorder: shows the keys pressed while it is open (or "Please press the keyboard."), and stores them
// on Confirm or clears them on Remove. It holds the keyboard focus and takes every key event.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

CommonDialog {
    id: dialog
    objectName: "hotkeyRecorderDialog"
    signal popRequested(var result)
    signal dismissRequested()
    property alias actionName: recorder.actionName
    title: recorder.title

    HotkeyRecorderState { id: recorder }

    Item {
        id: keys
        objectName: "hotkeyRecorderKeys"
        width: 300
        height: recorder.hasKey ? caps.implicitHeight : hint.implicitHeight
        focus: true
        Component.onCompleted: forceActiveFocus()
        Keys.onPressed: (event) => {
            event.accepted = true
            if (!event.isAutoRepeat) recorder.keyPressed(event.nativeScanCode)
        }
        Keys.onReleased: (event) => {
            event.accepted = true
            if (!event.isAutoRepeat) recorder.keyReleased(event.nativeScanCode)
        }
        Label {
            id: hint
            objectName: "hotkeyRecorderHint"
            visible: !recorder.hasKey
            width: parent.width
            wrapMode: Text.Wrap
            text: Messages.text("pressKeyboard")
        }
        Flow {
            id: caps
            objectName: "hotkeyRecorderCaps"
            visible: recorder.hasKey
            width: parent.width
            spacing: 8
            Repeater {
                model: recorder.modifierLabels
                HotkeyKeyChip { required property string modelData; label: modelData }
            }
            Label {
                visible: recorder.modifierLabels.length > 0
                text: "+"
                font.pointSize: 16
            }
            HotkeyKeyChip { label: recorder.keyLabel }
        }
    }
    actions: [removeButton, confirmButton]
    Button {
        id: removeButton
        objectName: "removeButton"
        flat: true
        text: Messages.text("remove")
        onClicked: {
            recorder.remove()
            dialog.popRequested(true)
        }
    }
    Button {
        id: confirmButton
        objectName: "confirmButton"
        flat: true
        text: Messages.text("confirm")
        onClicked: {
            if (recorder.confirm()) dialog.popRequested(true)
            else keys.forceActiveFocus()
        }
    }
}
