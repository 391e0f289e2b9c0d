// The editors' reorderable list: one selectable row per entry, framed by its place in the list, lifted
// (reorderDragDecorator: scale 1 → 1.02 on the (0.42, 0, 0.58, 1) curve) and moved by its own drag. A drop
// reports the row's old index and its index after the move, counted without it (`editor.dropIndex`).
import QtQuick
import QtQuick.Controls
import Tarvolen.Controls as Controls

ListView {
    id: list
    objectName: "reorderableRows"
    // The page's state: rows, hasSelection, toggle(i), dropIndex(i, centreY, rowHeight).
    property QtObject editor
    property bool showValues: false
    // The tap outside selection mode (a function of the index).
    property var openHandler: null
    signal reordered(int from, int to)
    readonly property real rowHeight: 56
    model: editor ? editor.rows : []
    interactive: !dragging
    property bool dragging: false
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    delegate: Item {
        id: slot
        required property var modelData
        required property int index
        width: ListView.view.width
        height: list.rowHeight
        z: dragArea.drag.active ? 2 : 1

        Controls.SelectableListEntry {
            id: entry
            objectName: "listRow"
            width: slot.width
            height: slot.height
            title: slot.modelData.key
            subtitle: list.showValues ? slot.modelData.value : ""
            selected: slot.modelData.selected
            selectionMode: list.editor.hasSelection
            position: Controls.ControlsLogic.itemPosition(slot.index, list.count)
            dragged: dragArea.drag.active
            toggleHandler: v => list.editor.toggle(slot.index)
            openHandler: () => { if (typeof list.openHandler === "function") list.openHandler(slot.index) }
            scale: dragged ? 1.02 : 1.0
            Behavior on scale {
                NumberAnimation { duration: 150; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
            }
        }
        // The whole row but its check box starts the drag; a tap without a drag is the row's tap.
        MouseArea {
            id: dragArea
            objectName: "rowDragArea"
            width: slot.width - 56
            height: slot.height
            drag.target: entry
            drag.axis: Drag.YAxis
            drag.threshold: 4
            // The list would take the move for a flick.
            preventStealing: true
            onClicked: if (!drag.active) entry.tapHandler()
            drag.onActiveChanged: {
                list.dragging = drag.active
                if (drag.active) return
                const centre = slot.y + entry.y + slot.height / 2
                const from = slot.index
                const to = list.editor.dropIndex(from, centre, slot.height)
                entry.y = 0
                if (to !== from) {
                    list.reordered(from, to)
                    list.editor.move(from, to)
                }
            }
        }
    }
}
