// A tile that edits a text in the text input dialog; changed(text), or changed(undefined) when dismissed.
import QtQml

QtObject {
    readonly property string kind: "input"
    property string title
    property string value
    property string labelText
    property int maxLength: 0
    signal changed(var value)
}
