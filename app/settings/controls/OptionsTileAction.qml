// A tile that picks one of `options` in the option picker; changed(option) with the choice, or with undefined when
// the picker was dismissed (the owner keeps its value).
import QtQml

QtObject {
    readonly property string kind: "options"
    property string title
    property var options: []
    property var value
    property var textOf: function (o) { return String(o) }
    signal changed(var value)
}
