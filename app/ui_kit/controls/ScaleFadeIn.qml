import QtQuick
import Tarvolen.UiKit.Controls

// Its content at `progress` (0 to 1) of an entrance: opaque from 0.3 on (linearly before), grown from 0.7 to full
// size about its centre along the curve (0, 0, 0.2, 1).
Item {
    id: root
    default property alias content: holder.data
    property real progress: 1

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    CurveInterval {
        id: growth
        bezier: [0, 0, 0.2, 1]
    }

    Item {
        id: holder
        objectName: "scaleFadeInContent"
        anchors.fill: parent
        opacity: Math.min(1, Math.max(0, root.progress) / 0.3)
        scale: 0.7 + 0.3 * growth.at(root.progress)
    }
}
