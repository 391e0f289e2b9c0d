// Icon buttons of the theme table: rounded 16, at least 42 x 42.
import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import Tarvolen.Style

T.ToolButton {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 9
    icon.width: 24
    icon.height: 24
    icon.color: Theme.contentOnSurface

    contentItem: IconLabel {
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: Theme.contentOnSurface
        opacity: control.enabled ? 1 : 0.38
    }

    background: Rectangle {
        objectName: "buttonBackground"
        implicitWidth: Theme.iconButton.minimum.width
        implicitHeight: Theme.iconButton.minimum.height
        radius: Theme.iconButton.radius
        border.width: 0
        color: control.down || control.hovered || control.checked ? Theme.alpha(Theme.contentOnSurface, 0.08) : "transparent"
    }
}
