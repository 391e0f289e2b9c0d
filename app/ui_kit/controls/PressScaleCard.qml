import QtQuick

// A card that eases to 0.95 while pressed and back on release (200 ms); a tap runs its action.
Item {
    id: root
    default property alias content: holder.data
    property var action: null
    property real pressedScale: area.pressed ? 0.95 : 1.0

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        scale: root.pressedScale
        Behavior on scale {
            NumberAnimation {
                duration: 200
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [0.0, 0.0, 0.58, 1.0, 1, 1]
            }
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: if (root.action) root.action()
    }
}
