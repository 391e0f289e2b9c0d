// The title row above a group of list entries: title, optional subtitle, and actions at the end 36 to the right.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.Controls

Item {
    id: root
    objectName: "listSectionTitle"
    property string title
    property string subtitle
    property list<Item> actions
    property real insetLeft: 16
    property real insetTop: 24
    property real insetRight: 8
    property real insetBottom: 8

    implicitHeight: insetTop + Math.max(texts.implicitHeight, actionRow.implicitHeight) + insetBottom
    implicitWidth: insetLeft + texts.implicitWidth + (actions.length > 0 ? 36 + actionRow.implicitWidth : 0) + insetRight

    Column {
        id: texts
        x: root.insetLeft
        y: root.insetTop
        width: root.width - root.insetLeft - root.insetRight
               - (root.actions.length > 0 ? 36 + actionRow.implicitWidth : 0)
        Label {
            objectName: "listSectionTitleText"
            width: parent.width
            text: root.title
            elide: Text.ElideRight
            font.pixelSize: 14
            font.weight: 600
            color: Theme.alpha(ControlsLogic.role(Theme.colors, "onSurfaceVariant"), 204 / 255)
        }
        Label {
            objectName: "listSectionSubtitle"
            visible: root.subtitle !== ""
            width: parent.width
            text: root.subtitle
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: ControlsLogic.role(Theme.colors, "outline")
        }
    }
    Row {
        id: actionRow
        objectName: "listSectionActions"
        anchors.right: parent.right
        anchors.rightMargin: root.insetRight
        y: root.insetTop
        children: root.actions
    }
}
