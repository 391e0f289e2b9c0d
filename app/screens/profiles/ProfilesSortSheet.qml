// The sort sheet: the profiles in a list reordered by their drag handles; the check action closes the sheet with
// the new order, any other close keeps the old one.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Screens.Profiles

Item {
    id: sheet
    objectName: "profilesSortSheet"
    // The profiles when the sheet opened ({id, name}); the working copy is made from them once.
    property alias entries: sortState.entries
    readonly property ProfilesSortState sortState: sortState

    ProfilesSortState { id: sortState }

    SheetScaffold {
    id: scaffold
    anchors.fill: parent
    title: Messages.text("profilesSort")
    actions: [{ icon: "check", onPressed: function() { scaffold.confirm() } }]

    function confirm() {
        const scope = SheetLayout.scopeOf(sheet)
        if (scope && scope.closeHandler) scope.closeHandler(sortState.ids())
    }

    ListView {
        id: list
        objectName: "sortList"
        model: sortState.entries
        interactive: true
        footer: Item { width: 1; height: Sheets.listBottomSpace(list) }
        delegate: ItemDelegate {
            id: row
            required property var modelData
            required property int index
            width: ListView.view.width
            text: modelData.name
            property string place: sortState.position(index)
            Label {
                id: handle
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2261"
                font.pixelSize: 22
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -8
                    property real startY: 0
                    onPressed: mouse => startY = mouse.y
                    onReleased: mouse => {
                        const steps = Math.round((mouse.y - startY) / row.height)
                        const to = Math.max(0, Math.min(sortState.entries.length - 1, row.index + steps))
                        if (to !== row.index) sortState.move(row.index, to)
                    }
                }
            }
        }
    }
    }
}
