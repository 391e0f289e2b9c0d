// The pick-one dialog: one radio row per option in order; choosing a row (or its button) closes with that
// option, any other close with none. The current value's row is scrolled into view once the dialog is shown.
import QtQuick
import QtQuick.Controls
import Tarvolen.Controls

AppDialog {
    id: dialog
    objectName: "optionPickerDialog"
    signal popRequested(var result)
    signal dismissRequested()
    property var options: []
    property var texts: []
    property var value
    contentLeftPadding: 8
    contentRightPadding: 8
    contentTopPadding: 16
    contentBottomPadding: 16

    Column {
        id: rows
        width: parent.width
        Repeater {
            id: repeater
            model: dialog.options.length
            SettingsTile {
                required property int index
                width: rows.width
                leftPadding: 12
                rightPadding: 16
                horizontalTitleGap: 8
                title: dialog.texts[index] !== undefined ? dialog.texts[index] : String(dialog.options[index])
                tileAction: RadioTileAction {
                    value: dialog.options[index]
                    checked: dialog.options[index] === dialog.value
                    onTap: dialog.popRequested(dialog.options[index])
                }
            }
        }
    }
    function rowAt(i) { return repeater.itemAt(i) }
    Component.onCompleted: Qt.callLater(function () {
        const at = dialog.options.indexOf(dialog.value)
        if (at >= 0 && repeater.itemAt(at))
            dialog.scrollIntoView(repeater.itemAt(at))
    })
}
