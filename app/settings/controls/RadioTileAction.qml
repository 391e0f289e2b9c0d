// A tile's radio button for `value`, before the title; a tap reports tap().
import QtQml

QtObject {
    readonly property string kind: "radio"
    property var value
    property bool checked
    signal tap()
}
