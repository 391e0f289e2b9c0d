// A segmented control: SegmentedButtons side by side, exactly one selected at most (`currentIndex`, -1 for none).
// A click or the arrow keys select; `activated` tells the user's choice apart from a set index. Wider than its
// segments need, it shares its width out evenly.
import QtQuick
import QtQuick.Templates as T
import Tarvolen.Style

T.Control {
    id: control
    default property alias segments: row.children
    property int currentIndex: -1
    readonly property T.AbstractButton checkedButton: currentIndex >= 0 && currentIndex < count
                                                      ? row.children[currentIndex] : null
    readonly property int count: row.children.length
    signal activated(int index)

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            row.widest * count + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             row.tallest + topPadding + bottomPadding)

    function select(index) {
        const segment = row.children[index]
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
        const n = row.children.length
        for (let i = 0; i < n; ++i) {
            const segment = row.children[i]
            segment.first = i === 0
            segment.last = i === n - 1
            segment.width = Qt.binding(() => row.width / Math.max(1, row.children.length))
            segment.height = Qt.binding(() => row.height)
            segment.checked = i === currentIndex
        }
    }
    onCurrentIndexChanged: sync()

    T.ButtonGroup {
        id: group
        exclusive: true
        buttons: row.children
        onClicked: button => {
            const index = Array.prototype.indexOf.call(row.children, button)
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
        readonly property real widest: Math.max(0, ...Array.from(children, c => c.implicitWidth))
        readonly property real tallest: Math.max(0, ...Array.from(children, c => c.implicitHeight))
        onChildrenChanged: control.sync()
    }
}
