// Cards of the theme table: the glass fill, rounded 24, a one-pixel light border, no elevation, a soft shadow at
// 12 %.
import QtQuick
import QtQuick.Templates as T
import Tarvolen.Style

T.Frame {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    padding: 16

    background: Rectangle {
        objectName: "cardBackground"
        radius: Theme.card.radius
        color: Theme.glassFill
        border.width: 1
        border.color: Theme.card.border
        BoxShadow {
            objectName: "cardShadow"
            anchors.fill: parent
            z: -1
            radius: parent.radius
            color: Theme.card.shadow.color
            blur: Theme.card.shadow.blur
            offsetY: Theme.card.shadow.offsetY
        }
    }
}
