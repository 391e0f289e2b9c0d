// A circular preview of the scheme generated from one seed colour (none: the system accent's): primary the left
// half, secondary the top right and tertiary (secondary without one) the bottom right quarter, in a card that
// carries the check badge while selected. Without a seed a colorize mark sits at the bottom right.
import QtQuick
import Tarvolen.Controls as Controls

SeedSchemePreview {
    id: swatch
    objectName: "colorSchemeSwatch"
    property bool selected: false
    signal tapped()
    signal longPressed()
    // The press-scale wrapper's shrink while pressed.
    scale: press.pressed ? 0.95 : 1.0
    Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
    readonly property var roles: colors
    width: 88
    height: width
    // A preset is named by its colour ("#008C85"); the accent's entry has no name.
    Accessible.role: Accessible.Button
    Accessible.name: seedColor === undefined || seedColor === null ? ""
                     : "#" + (seedColor & 0xFFFFFF).toString(16).padStart(6, "0").toUpperCase()
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: swatch.tapped()

    Controls.CommonCard {
        id: card
        anchors.fill: parent
        isSelected: swatch.selected
        // Taps reach the press area above; the handler keeps the card's enabled look.
        pressHandler: function () { swatch.tapped() }
        Item {
            width: card.width
            height: card.height
            Canvas {
                id: circle
                objectName: "swatchCircle"
                anchors.fill: parent
                anchors.margins: 8
                readonly property color primary: swatch.roles.primary !== undefined ? swatch.roles.primary : "transparent"
                readonly property color secondary: swatch.roles.secondary !== undefined ? swatch.roles.secondary
                                                                                        : "transparent"
                readonly property color tertiary: swatch.roles.tertiary !== undefined ? swatch.roles.tertiary : secondary
                onPrimaryChanged: requestPaint()
                onSecondaryChanged: requestPaint()
                onTertiaryChanged: requestPaint()
                onWidthChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    const r = Math.min(width, height) / 2
                    ctx.reset()
                    const part = (colour, from, to) => {
                        ctx.beginPath()
                        ctx.moveTo(r, r)
                        ctx.arc(r, r, r, from, to, false)
                        ctx.closePath()
                        ctx.fillStyle = colour
                        ctx.fill()
                    }
                    part(circle.primary, Math.PI / 2, Math.PI * 3 / 2)
                    part(circle.secondary, -Math.PI / 2, 0)
                    part(circle.tertiary, 0, Math.PI / 2)
                }
            }
        }
    }
    SelectedCheckBadge {
        objectName: "selectedCheckBadge"
        visible: swatch.selected
        anchors.centerIn: parent
        colors: swatch.roles
    }
    Text {
        objectName: "colorizeIcon"
        visible: swatch.seedColor === undefined || swatch.seedColor === null
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 4
        anchors.bottomMargin: 4
        text: "\u{1F58C}"
        font.pixelSize: 20
    }
    MouseArea {
        id: press
        objectName: "swatchPress"
        anchors.fill: parent
        onClicked: swatch.tapped()
        onPressAndHold: swatch.longPressed()
    }
}
