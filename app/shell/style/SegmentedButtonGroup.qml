// A segmented control: SegmentedButtons side by side (declared or made by a Repeater), one selected at most
// (`currentIndex`, -1 for none). A click or the arrow keys select; `activated` tells the user's choice apart from
// a set index. Wider than its segments need, it shares its width out evenly.
import QtQuick
import QtQuick.Templates as T
import Tarvolen.Style

T.Control {
    id: control
    default property alias segments: row.data
    property int currentIndex: -1
    // The segments in row order (a Repeater in the row is no segment).
    readonly property var buttons: Array.from(row.children).filter(c => c instanceof T.AbstractButton)
    readonly property T.AbstractButton checkedButton: currentIndex >= 0 && currentIndex < count
                                                      ? buttons[currentIndex] : null
    readonly property int count: buttons.length
    signal activated(int index)

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            row.widest * count + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             row.tallest + topPadding + bottomPadding)

    function select(index) {
        const segment = buttons[index]
        if (!segment || !segment.enabled) return false
        currentIndex = index
        segment.forceActiveFocus(Qt.TabFocusReason)
        activated(index)
        return true
    }
    // The next enabled segment in a visual direction (+1 right, -1 left).
    function step(direction) {
        const along = mirrored ? -direction : direction
        const from = currentIndex >= 0 ? currentIndex : along > 0 ? -1 : count
        for (let i = from + along; i >= 0 && i < count; i += along) {
            if (select(i)) return
        }
    }
    function sync() {
        const n = buttons.length
        for (let i = 0; i < n; ++i) {
            const segment = buttons[i]
            segment.exclusiveGroup = group
            segment.first = i === 0
            segment.last = i === n - 1
            segment.width = Qt.binding(() => row.width / Math.max(1, control.count))
            segment.height = Qt.binding(() => row.height)
            segment.checked = i === currentIndex
        }
    }
    onCurrentIndexChanged: sync()
    onButtonsChanged: sync()

    T.ButtonGroup {
        id: group
        exclusive: true
        onClicked: button => {
            const index = control.buttons.indexOf(button)
            if (index !== control.currentIndex) {
                control.currentIndex = index
                control.activated(index)
            }
        }
    }

    Keys.onLeftPressed: step(-1)
    Keys.onRightPressed: step(1)

    contentItem: Row {
        id: row
        readonly property real widest: Math.max(0, ...control.buttons.map(c => c.implicitWidth))
        readonly property real tallest: Math.max(0, ...control.buttons.map(c => c.implicitHeight))
    }
}
