// A tile's switch: shown after the texts; a tap anywhere on the row reports the negated value.
import QtQml

QtObject {
    readonly property string kind: "switch"
    property bool value
    signal changed(bool value)
}
