// A control that opens a floating view beside itself: `control` is built with an `open(offset)` function; the
// popup's right edge goes 48 right of the anchor's corner and its top 8 above, kept 16 inside the window, and it
// follows the anchor when the window changes.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

Item {
    id: anchor
    objectName: "popupAnchor"
    // The anchor control; it calls anchor.open().
    default property alias control: holder.data
    // The floating view.
    property Component popup
    property bool isOpen: false
    property point offset: Qt.point(0, 0)
    property point position: Qt.point(0, 0)
    readonly property Popup route: floating
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item { id: holder; anchors.fill: parent }

    function updatePosition() {
        if (!anchor.Window.window || width <= 0 && height <= 0) return
        const p = anchor.mapToItem(null, 0, 0)
        position = Qt.point(p.x + offset.x, p.y + offset.y)
    }
    function open(at) {
        offset = at === undefined ? Qt.point(0, 0) : at
        updatePosition()
        isOpen = true
        floating.open()
    }
    function close() { floating.close() }

    // After a layout (a window resize, for one) the position is published again while open.
    onXChanged: if (isOpen) Qt.callLater(updatePosition)
    onYChanged: if (isOpen) Qt.callLater(updatePosition)
    Connections {
        target: anchor.Window.window
        function onWidthChanged() { if (anchor.isOpen) Qt.callLater(anchor.updatePosition) }
        function onHeightChanged() { if (anchor.isOpen) Qt.callLater(anchor.updatePosition) }
    }

    Popup {
        id: floating
        objectName: "anchorPopup"
        parent: Overlay.overlay
        padding: 0
        modal: false
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        background: null
        readonly property point placed: PopupLayout.place(anchor.position,
                                                          Qt.size(implicitWidth, implicitHeight),
                                                          Qt.size(parent ? parent.width : 0, parent ? parent.height : 0))
        x: placed.x
        y: placed.y
        // Ease-out-back (cubic 0.175, 0.885, 0.32, 1.275): fades in, grows from its top-right corner, slides down
        // from 2 % of its height above.
        property real t: 0
        opacity: Math.min(1, Math.max(0, t))
        contentItem: Item {
            implicitWidth: loader.implicitWidth
            implicitHeight: loader.implicitHeight
            Loader {
                id: loader
                objectName: "anchorPopupContent"
                active: floating.visible
                sourceComponent: anchor.popup
                transform: [
                    Scale { origin.x: loader.width; origin.y: 0; xScale: floating.t; yScale: floating.t },
                    Translate { y: -0.02 * loader.height * (1 - floating.t) }
                ]
                onLoaded: if (item.closeRequested) item.closeRequested.connect(floating.close)
            }
        }
        enter: Transition {
            NumberAnimation { property: "t"; from: 0; to: 1; duration: 250
                              easing.type: Easing.Bezier; easing.bezierCurve: [0.175, 0.885, 0.32, 1.275, 1, 1] }
        }
        exit: Transition {
            NumberAnimation { property: "t"; from: 1; to: 0; duration: 150
                              easing.type: Easing.Bezier; easing.bezierCurve: [0.175, 0.885, 0.32, 1.275, 1, 1] }
        }
        onClosed: anchor.isOpen = false
        onAboutToHide: anchor.isOpen = false
    }
}
