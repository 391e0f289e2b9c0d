// The primary gradient of the plan header and the order card (full to 82 % opacity) over a soft primary shadow.
import QtQuick
import Tarvolen.Style

Item {
    id: root
    property color primary
    property real radius: 22
    Rectangle {
        anchors.fill: face
        anchors.topMargin: 6
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        anchors.bottomMargin: -6
        radius: root.radius
        color: Theme.alpha(root.primary, 0.18)
    }
    Rectangle {
        id: face
        anchors.fill: parent
        radius: root.radius
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: root.primary }
            GradientStop { position: 1; color: Theme.alpha(root.primary, 0.82) }
        }
    }
}
