// Bottom sheets (and side drawers): the glass fill, also when modal; the edge away from the window border
// rounded 28.
import QtQuick
import QtQuick.Templates as T
import Tarvolen.Style

T.Drawer {
    id: control
    parent: T.Overlay.overlay
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    topPadding: control.edge === Qt.BottomEdge ? Theme.sheetRadius / 2 : 0

    enter: Transition { SmoothedAnimation { velocity: 5 } }
    exit: Transition { SmoothedAnimation { velocity: 5 } }

    background: Item {
        objectName: "sheetBackground"
        clip: true
        // A rounded rectangle twice the radius taller than the sheet, its far edge out of sight: only the
        // corners on the open side are round.
        Rectangle {
            readonly property bool vertical: control.edge === Qt.TopEdge || control.edge === Qt.BottomEdge
            x: control.edge === Qt.LeftEdge ? -radius : 0
            y: control.edge === Qt.TopEdge ? -radius : 0
            width: parent.width + (vertical ? 0 : radius)
            height: parent.height + (vertical ? radius : 0)
            radius: Theme.sheetRadius
            antialiasing: true
            color: Theme.glassFill
        }
    }

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    T.Overlay.modeless: Rectangle { color: Qt.rgba(0, 0, 0, 0.12) }
}
