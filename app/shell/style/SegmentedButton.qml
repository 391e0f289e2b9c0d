// One segment of a segmented control (SegmentedButtonGroup): the primary container at 82 % when selected, the
// glass fill otherwise, a one-pixel outline-variant border; only the group's outer corners are rounded 18.
import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import Tarvolen.Style

T.Button {
    id: control
    // Set by the group: the segment opens or closes the row; the exclusive group it belongs to.
    property bool first: true
    property bool last: true
    property T.ButtonGroup exclusiveGroup: null
    T.ButtonGroup.group: exclusiveGroup
    // Round on the left (right) in the direction the row is laid out.
    readonly property bool roundLeft: mirrored ? last : first
    readonly property bool roundRight: mirrored ? first : last
    readonly property color ink: checked ? Theme.contentOnPrimaryContainer : Theme.contentOnSurface

    checkable: true
    focusPolicy: Qt.StrongFocus
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: Theme.segmented.padding.width
    rightPadding: Theme.segmented.padding.width
    topPadding: Theme.segmented.padding.height
    bottomPadding: Theme.segmented.padding.height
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

    // A rounded rectangle reaching one radius past each inner edge, cut at the segment: only outer corners show
    // round, and the inner borders fall outside (the divider draws them once).
    background: Item {
        objectName: "segmentBackground"
        implicitWidth: Theme.segmented.minimum.width
        implicitHeight: Theme.segmented.minimum.height
        clip: true
        Rectangle {
            id: shape
            objectName: "segmentFill"
            readonly property real reach: Theme.segmented.radius
            x: control.roundLeft ? 0 : -reach
            width: parent.width + (control.roundLeft ? 0 : reach) + (control.roundRight ? 0 : reach)
            height: parent.height
            radius: Theme.segmented.radius
            color: control.checked ? Theme.segmented.selected : Theme.segmented.unselected
            border.width: 1
            border.color: Theme.segmented.border
            opacity: control.enabled ? 1 : 0.38
            // The state layer: on-surface at 8 % when pressed, hovered or focused from the keyboard.
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                visible: control.down || control.hovered || control.visualFocus
                color: Theme.alpha(control.ink, 0.08)
            }
        }
        Rectangle {
            objectName: "segmentDivider"
            visible: !control.roundLeft
            width: 1
            height: parent.height
            color: Theme.segmented.border
        }
    }
}
