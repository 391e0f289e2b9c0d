// The single-line text dialog: Cancel or Reset (chosen when it opens), then Submit; Enter submits.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

CommonDialog {
    id: dialog
    objectName: "textInputDialog"
    signal popRequested(var result)
    signal dismissRequested()

    property alias value: dialogState.value
    property alias suffixText: dialogState.suffixText
    property alias labelText: dialogState.labelText
    property alias hintText: dialogState.hintText
    property alias resetValue: dialogState.resetValue
    property alias validator: dialogState.validator
    property alias validateOnInteraction: dialogState.validateOnInteraction
    property alias maxLength: dialogState.maxLength
    property alias inputCap: dialogState.inputCap
    property alias numeric: dialogState.numeric
    readonly property TextInputDialogState form: dialogState

    TextInputDialogState {
        id: dialogState
        onPopRequested: result => dialog.popRequested(result)
        onDismissRequested: dialog.dismissRequested()
        onTextChanged: if (field.text !== text) field.text = text
    }

    DialogTextField {
        id: textBox
        width: parent.width
        label: dialogState.labelText
        placeholderText: dialogState.hintText
        suffixText: dialogState.suffixText
        errorText: dialogState.errorText
        maxLength: dialogState.maxLength
    }
    readonly property TextField field: textBox.field
    Connections {
        target: textBox.field
        function onTextEdited() {
            dialogState.text = textBox.field.text
            // A paste past the cap is cut back to it.
            if (textBox.field.text !== dialogState.text) textBox.field.text = dialogState.text
            dialogState.fieldEdited()
        }
        function onAccepted() { dialogState.submit() }
        function onActiveFocusChanged() { if (!textBox.field.activeFocus) dialogState.focusLost() }
    }
    Binding {
        target: textBox.field
        property: "inputMethodHints"
        value: dialogState.numeric ? Qt.ImhDigitsOnly : Qt.ImhUrlCharactersOnly
    }

    actions: [
        Button {
            objectName: dialogState.leftIsReset ? "resetButton" : "cancelButton"
            flat: true
            text: dialogState.leftIsReset ? Messages.text("reset") : Messages.text("cancel")
            onClicked: dialogState.pressLeft()
        },
        Button {
            objectName: "submitButton"
            flat: true
            text: Messages.text("submit")
            onClicked: dialogState.submit()
        }
    ]
    Component.onCompleted: {
        textBox.field.text = dialogState.text
        textBox.field.forceActiveFocus()
    }
}
