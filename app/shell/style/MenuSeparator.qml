// Dividers: the outline-variant colour at 72 %, 0.8 thick.
import QtQuick
import QtQuick.Templates as T
import Tarvolen.Style

T.MenuSeparator {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    verticalPadding: Theme.divider.thickness

    contentItem: Rectangle {
        objectName: "divider"
        implicitWidth: 200
        implicitHeight: Theme.divider.thickness
        color: Theme.divider.color
    }
}
