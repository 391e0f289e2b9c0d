// A tile that opens its content: on the narrow layout through the open-container transition (the content grows
// out of the row to the whole window), else through showPageOrSheet: a page when forcePage, otherwise a side sheet
// `maxWidth` wide (360 when not given). result(value) with what the content closed with.
import QtQml
import QtQuick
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

    // `from`: the row that was tapped (the container's closed bounds).
    function open(from) {
        const done = (hasResult, value) => result(hasResult ? value : undefined)
        if (Sheets.mobileView()) {
            const origin = from ? from.mapToItem(null, 0, 0, from.width, from.height) : Qt.rect(0, 0, 0, 0)
            AppDialogs.showContainer(content, properties, origin, done)
            return
        }
        Sheets.showPageOrSheet(content, properties, maxWidth, forcePage, blurBackground, done)
    }
}
