// Buttons of the theme table: highlighted is the filled button, flat the text button, otherwise outlined.
import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import Tarvolen.Style

T.Button {
    id: control
    readonly property string kind: highlighted ? "filled" : flat ? "text" : "outlined"
    readonly property size minimum: kind === "text" ? Theme.textButton.minimum : Theme.filledButton.minimum
    readonly property size pad: kind === "text" ? Theme.textButton.padding : Theme.filledButton.padding
    readonly property color ink: kind === "filled" ? Theme.contentOnPrimary : kind === "text" ? Theme.primary : Theme.contentOnSurface

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: pad.width
    rightPadding: pad.width
    topPadding: pad.height
    bottomPadding: pad.height
    spacing: 8
    font.pixelSize: Theme.labelLarge.size
    font.weight: Theme.labelLarge.weight
    icon.width: 18
    icon.height: 18
    icon.color: ink

    contentItem: IconLabel {
        spacing: control.spacing
        mirrored: control.mirrored
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        opacity: control.enabled ? 1 : 0.38
        color: control.ink
    }

    background: Rectangle {
        objectName: "buttonBackground"
        implicitWidth: control.minimum.width
        implicitHeight: control.minimum.height
        radius: control.kind === "text" ? Theme.textButton.radius : Theme.filledButton.radius
        color: control.kind === "filled" ? Theme.primary : control.kind === "outlined" ? Theme.glassFill : "transparent"
        opacity: control.enabled ? 1 : 0.38
        border.width: control.kind === "outlined" ? 1 : 0
        border.color: Theme.outlinedButton.border
        // The state overlay: white at 12 % on the filled button, the primary at 8 % elsewhere.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            visible: control.down || control.hovered || control.visualFocus
            color: control.kind === "filled" ? Qt.rgba(1, 1, 1, 0.12) : Theme.alpha(Theme.primary, 0.08)
        }
    }
}
