// The palette dialog: the HCT picker on a colour starting at HCT (0, 0, 60); Confirm gives its ARGB value.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

CommonDialog {
    id: dialog
    objectName: "colorPaletteDialog"
    signal popRequested(var result)
    signal dismissRequested()
    readonly property ColorPaletteDialogState form: dialogState
    title: Messages.text("palette")

    ColorPaletteDialogState {
        id: dialogState
        onPopRequested: result => dialog.popRequested(result)
        onDismissRequested: dialog.dismissRequested()
    }
    // The picker's preview (given `seedColor`); a plain swatch when none.
    property Component preview: null
    HctColorPicker {
        objectName: "palettePicker"
        preview: dialog.preview
        width: Math.min(300, parent.width)
        target: dialogState.value
    }
    actions: [
        Button {
            objectName: "cancelButton"
            flat: true
            text: Messages.text("cancel")
            onClicked: dialogState.cancel()
        },
        Button {
            objectName: "confirmButton"
            flat: true
            text: Messages.text("confirm")
            onClicked: dialogState.confirm()
        }
    ]
}
