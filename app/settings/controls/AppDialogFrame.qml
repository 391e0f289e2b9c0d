// The frosted surface behind the dialogs and panels: what lies behind it (`backdrop`) blurred inside its corners,
// a diagonal gradient of highlight, tint and glow from the top-left to the bottom-right corner, a thin highlight
// border and, when asked, one soft shadow below.
import QtQuick
import Qt5Compat.GraphicalEffects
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
    // The view behind the frame; none: nothing to blur (the gradient alone).
    property Item backdrop: null

    readonly property bool dark: Theme.dark
    readonly property color tintColor: tint.a > 0 ? tint
                                       : dark ? Theme.alpha(ControlsLogic.role(Theme.colors, "surfaceContainerHigh"), 0.74)
                                              : Qt.rgba(1, 1, 1, 0.72)
    readonly property color highlight: Qt.rgba(1, 1, 1, dark ? 0.16 : 0.82)
    readonly property color glow: Theme.alpha(ControlsLogic.role(Theme.colors, "primary"), dark ? 0.08 : 0.04)
    readonly property color shadowColor: Theme.alpha(ControlsLogic.role(Theme.colors, "shadow"), dark ? 0.28 : 0.12)
    readonly property bool blurring: backdrop !== null && blurSigma > 0 && width > 0 && height > 0
    // The frame's bounds in the backdrop's coordinates.
    property rect behindRect: Qt.rect(0, 0, 0, 0)

    implicitWidth: inner.childrenRect.width + 2 * insets
    implicitHeight: inner.childrenRect.height + 2 * insets

    // The frame moves with its dialog's opening (scale) and the window's size: follow it for a few frames after
    // each change instead of on every frame.
    function remap() {
        if (!blurring) return
        const r = mapToItem(backdrop, 0, 0, width, height)
        if (r.x !== behindRect.x || r.y !== behindRect.y || r.width !== behindRect.width
                || r.height !== behindRect.height)
            behindRect = r
    }
    function follow() { follower.left = 25; follower.restart(); remap() }
    Timer {
        id: follower
        property int left: 0
        interval: 16
        repeat: true
        onTriggered: { root.remap(); if (--left <= 0) stop() }
    }
    Component.onCompleted: follow()
    onWidthChanged: follow()
    onHeightChanged: follow()
    onBackdropChanged: follow()
    onVisibleChanged: if (visible) follow()
    Connections {
        target: root.Window.window
        ignoreUnknownSignals: true
        function onWidthChanged() { root.follow() }
        function onHeightChanged() { root.follow() }
    }

    // Blur radius 22 is a Gaussian of sigma 13.2; the shadow item takes twice the sigma.
    BoxShadow {
        objectName: "frameShadow"
        visible: root.shadow
        anchors.fill: parent
        z: -1
        radius: root.radius
        blur: 2 * 13.2
        offsetY: 10
        color: root.shadowColor
    }

    Rectangle {
        id: mask
        anchors.fill: parent
        radius: root.radius
        visible: false
        antialiasing: true
    }
    ShaderEffectSource {
        id: behind
        visible: false
        sourceItem: root.blurring ? root.backdrop : null
        sourceRect: root.behindRect
        width: root.width
        height: root.height
        live: true
        hideSource: false
    }
    GaussianBlur {
        id: blurred
        visible: false
        anchors.fill: parent
        source: behind
        // Two sigmas each way hold 95 % of the kernel, at a cost a dialog can bear.
        deviation: root.blurSigma
        radius: Math.ceil(2 * root.blurSigma)
        samples: 2 * Math.ceil(2 * root.blurSigma) + 1
    }
    OpacityMask {
        objectName: "frameBlur"
        visible: root.blurring
        anchors.fill: parent
        source: blurred
        maskSource: mask
    }
    LinearGradient {
        objectName: "frameSurface"
        anchors.fill: parent
        source: mask
        start: Qt.point(0, 0)
        end: Qt.point(width, height)
        gradient: Gradient {
            GradientStop { position: 0; color: root.highlight }
            GradientStop { position: 0.18; color: root.tintColor }
            GradientStop { position: 0.78; color: root.tintColor }
            GradientStop { position: 1; color: root.glow }
        }
    }
    Rectangle {
        objectName: "frameBorder"
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        border.width: 0.9
        border.color: root.highlight
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: root.insets
    }
}
