// A grouped row with a round check box at its end for picking several: in selection mode a tap on the row toggles
// the selection, otherwise it opens the row; the box always toggles.
import QtQuick
import Tarvolen.Controls

GroupedListTile {
    id: entry
    objectName: "selectableListEntry"
    property bool selectionMode: false
    // The toggle (gets the new selection) and the tap outside selection mode (functions).
    property var toggleHandler: null
    property var openHandler: null
    insetRight: 0
    function toggle(v) { if (typeof toggleHandler === "function") toggleHandler(v) }
    tapHandler: function () {
        if (entry.selectionMode) entry.toggle(!entry.selected)
        else if (typeof entry.openHandler === "function") entry.openHandler()
    }
    trailingComponent: RoundCheckBox {
        objectName: "selectableCheck"
        value: entry.selected
        onChanged: v => entry.toggle(v)
    }
}
