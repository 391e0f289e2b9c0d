// A card's header: icon, a one-line title (cut, its whole text on a long press) and actions at the end. With
// actions the top and bottom insets are 8 less.
import QtQuick
import Tarvolen.Style
import Tarvolen.Controls

Item {
    id: root
    objectName: "sectionHeader"
    property string label
    property string icon
    property color color: ControlsLogic.role(Theme.colors, "onSurfaceVariant")
    property list<Item> actions
    property real insetLeft: 16
    property real insetTop: 16
    property real insetRight: 16
    property real insetBottom: 16
    readonly property bool hasActions: actions.length > 0
    readonly property real topInset: hasActions ? Math.max(0, insetTop - 8) : insetTop
    readonly property real bottomInset: hasActions ? Math.max(0, insetBottom - 8) : insetBottom
    readonly property real titleSmallHeight: 20

    implicitHeight: topInset + (hasActions ? titleSmallHeight + 32 : titleSmallHeight) + bottomInset

    Row {
        id: lead
        x: root.insetLeft
        y: root.topInset
        height: root.height - root.topInset - root.bottomInset
        spacing: 8
        Text {
            visible: root.icon !== ""
            anchors.verticalCenter: parent.verticalCenter
            text: root.icon
            color: root.color
            font.pixelSize: 18
        }
        OverflowTooltipText {
            anchors.verticalCenter: parent.verticalCenter
            width: root.width - root.insetLeft - root.insetRight - actionRow.width - 8
                   - (root.icon !== "" ? 26 : 0)
            text: root.label
            color: root.color
            font.pixelSize: 14
            font.weight: Font.Medium
            maximumLineCount: 1
        }
    }
    Row {
        id: actionRow
        objectName: "headerActions"
        anchors.right: parent.right
        anchors.rightMargin: root.insetRight
        y: root.topInset
        height: root.height - root.topInset - root.bottomInset
        spacing: 0
        children: root.actions
    }
}
