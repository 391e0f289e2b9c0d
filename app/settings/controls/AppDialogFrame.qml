// The frosted surface behind the dialogs and panels: a diagonal gradient of highlight, tint and glow, a thin
// highlight border and, when asked, one soft shadow below.
import QtQuick
import Tarvolen.Style
import Tarvolen.Controls

Item {
    id: root
    objectName: "appDialogFrame"
    default property alias content: inner.data
    property real radius: 28
    property real insets: 0
    // Unset (transparent) for the theme's tint.
    property color tint: "transparent"
    property real blurSigma: 14
    property bool shadow: false

    readonly property bool dark: Theme.dark
    readonly property color tintColor: tint.a > 0 ? tint
                                       : dark ? Theme.alpha(ControlsLogic.role(Theme.colors, "surfaceContainerHigh"), 0.74)
                                              : Qt.rgba(1, 1, 1, 0.72)
    readonly property color highlight: Qt.rgba(1, 1, 1, dark ? 0.16 : 0.82)
    readonly property color glow: Theme.alpha(ControlsLogic.role(Theme.colors, "primary"), dark ? 0.08 : 0.04)
    readonly property color shadowColor: Theme.alpha(ControlsLogic.role(Theme.colors, "shadow"), dark ? 0.28 : 0.12)

    implicitWidth: inner.childrenRect.width + 2 * insets
    implicitHeight: inner.childrenRect.height + 2 * insets

    Rectangle {
        objectName: "frameShadow"
        visible: root.shadow
        anchors.fill: surface
        anchors.topMargin: 10
        anchors.bottomMargin: -10
        radius: root.radius
        color: root.shadowColor
        opacity: 0.9
    }
    Rectangle {
        id: surface
        objectName: "frameSurface"
        anchors.fill: parent
        radius: root.radius
        border.width: 0.9
        border.color: root.highlight
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: root.highlight }
            GradientStop { position: 0.18; color: root.tintColor }
            GradientStop { position: 0.78; color: root.tintColor }
            GradientStop { position: 1; color: root.glow }
        }
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: root.insets
    }
}
