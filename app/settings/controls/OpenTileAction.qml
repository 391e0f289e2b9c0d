// A tile that opens its content: a full-screen page on the narrow layout (or when forcePage), else a side sheet
// `maxWidth` wide (360 when not given); result(value) with what the content closed with.
import QtQml
import Tarvolen.UiKit

QtObject {
    readonly property string kind: "open"
    // The content view's URL and its properties.
    property url content
    property var properties: ({})
    property real maxWidth: 0
    property bool blurBackground: true
    property bool forcePage: false
    signal result(var value)

    function open() {
        Sheets.showPageOrSheet(content, properties, maxWidth, forcePage, blurBackground,
                               (hasResult, value) => result(hasResult ? value : undefined))
    }
}
