// The key/value dialog: an optional key field above the value field, one Confirm button (the barrier cancels).
// keyField and valueField are objects {label, value, validator}.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

CommonDialog {
    id: dialog
    objectName: "keyValueDialog"
    signal popRequested(var result)
    signal dismissRequested()

    property var keyField: null
    property var valueField: ({ label: "", value: "" })
    property alias keyMaxLength: dialogState.keyMaxLength
    property alias valueMaxLength: dialogState.valueMaxLength
    readonly property KeyValueDialogState form: dialogState
    readonly property TextField keyInput: keyBox.field
    readonly property TextField valueInput: valueBox.field

    KeyValueDialogState {
        id: dialogState
        onPopRequested: result => dialog.popRequested(result)
        onDismissRequested: dialog.dismissRequested()
    }

    Column {
        width: parent.width
        spacing: 16
        DialogTextField {
            id: keyBox
            objectName: "keyBox"
            visible: dialogState.hasKey
            width: parent.width
            label: dialogState.keyLabel
            errorText: dialogState.keyError
            maxLength: dialogState.keyMaxLength
            field.onTextEdited: {
                dialogState.keyText = field.text
                if (field.text !== dialogState.keyText) field.text = dialogState.keyText
            }
        }
        DialogTextField {
            id: valueBox
            objectName: "valueBox"
            width: parent.width
            label: dialogState.valueLabel
            errorText: dialogState.valueError
            maxLength: dialogState.valueMaxLength
            field.onTextEdited: {
                dialogState.valueText = field.text
                if (field.text !== dialogState.valueText) field.text = dialogState.valueText
            }
            field.onAccepted: dialogState.confirm()
        }
    }

    actions: [
        Button {
            objectName: "confirmButton"
            flat: true
            text: Messages.text("confirm")
            onClicked: dialogState.confirm()
        }
    ]
    Component.onCompleted: {
        dialogState.setFields(keyField, valueField);
        keyBox.field.text = dialogState.keyText;
        valueBox.field.text = dialogState.valueText;
        const first = dialogState.hasKey ? keyBox.field : valueBox.field;
        first.forceActiveFocus();
    }
}
