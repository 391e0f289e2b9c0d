// Input fields of the theme table: the glass fill, padding 16 x 14, an outline rounded 18 (1 pixel in the
// outline-variant colour, 1.4 in the primary when focused), the placeholder as a label that floats at the start.
import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import Tarvolen.Style

T.TextField {
    id: control
    implicitWidth: implicitBackgroundWidth + leftInset + rightInset
                   || Math.max(contentWidth, placeholder.implicitWidth) + leftPadding + rightPadding
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    leftPadding: Theme.field.padding.width
    rightPadding: Theme.field.padding.width
    topPadding: Theme.field.padding.height
    bottomPadding: Theme.field.padding.height
    color: Theme.contentOnSurface
    selectionColor: Theme.alpha(Theme.primary, 0.4)
    selectedTextColor: Theme.contentOnSurface
    placeholderTextColor: Theme.alpha(Theme.contentOnSurface, 0.6)
    verticalAlignment: TextInput.AlignVCenter
    font.pixelSize: Theme.bodyLarge.size

    PlaceholderText {
        id: placeholder
        readonly property bool floating: control.activeFocus || control.length > 0
        x: control.leftPadding - (floating ? 4 : 0)
        y: floating ? -height / 2 : control.topPadding
        width: control.width - (control.leftPadding + control.rightPadding)
        height: floating ? implicitHeight : control.height - (control.topPadding + control.bottomPadding)
        leftPadding: floating ? 4 : 0
        rightPadding: floating ? 4 : 0
        text: control.placeholderText
        font.pixelSize: floating ? Theme.bodySmall.size : control.font.pixelSize
        color: floating && control.activeFocus ? Theme.primary : control.placeholderTextColor
        verticalAlignment: control.verticalAlignment
        horizontalAlignment: Text.AlignLeft
        elide: Text.ElideRight
        renderType: control.renderType
        // The gap of 4 in the outline behind the floating label.
        Rectangle {
            z: -1
            visible: placeholder.floating
            width: placeholder.contentWidth + 8
            height: 2
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.surface
        }
    }

    background: Rectangle {
        objectName: "fieldBackground"
        implicitWidth: 200
        implicitHeight: 52
        radius: Theme.field.radius
        color: Theme.glassFill
        border.width: control.activeFocus ? Theme.field.focusedWidth : 1
        border.color: control.activeFocus ? Theme.field.focusedBorder : Theme.field.border
    }
}
