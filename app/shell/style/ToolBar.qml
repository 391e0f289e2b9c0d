// App bars: the surface with on-surface content, no tint.
import QtQuick
import QtQuick.Templates as T
import Tarvolen.Style

T.ToolBar {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    palette.buttonText: Theme.contentOnSurface
    palette.windowText: Theme.contentOnSurface

    background: Rectangle {
        implicitHeight: 56
        color: Theme.surface
    }
}
