// A tile that edits a text in the text input dialog; changed(text), or changed(undefined) when dismissed.
import QtQml

QtObject {
    readonly property string kind: "input"
    property string title
    property string value
    property string labelText
    property int maxLength: 0
    // Optional: the dialog's suffix, its Reset value (null: Cancel) and its validator (text => message or null).
    property string suffixText
    property var resetValue: null
    property var validator: null
    signal changed(var value)
}
