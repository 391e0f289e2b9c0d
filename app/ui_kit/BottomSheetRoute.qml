// The bottom sheet: the toolkit's modal drawer from the bottom edge, its content inside a bottom-sheet scope.
// Dragging it down or pressing outside closes it without a result.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Drawer {
    id: drawer
    objectName: "bottomSheetRoute"
    required property QtObject route
    property Item navigator
    property var content
    property var contentProperties: ({})
    readonly property Item contentItemCreated: scope.item

    parent: Overlay.overlay
    edge: Qt.BottomEdge
    modal: true
    width: parent ? Math.min(parent.width, 640) : 0
    x: parent ? (parent.width - width) / 2 : 0
    height: parent ? Math.min(parent.height * 0.9, Math.max(scope.implicitHeight, parent.height * 0.5)) : 0
    padding: 0
    background: Rectangle {
        color: drawer.Material.dialogColor
        radius: 28
        // Square bottom corners.
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 28; color: parent.color }
    }
    contentItem: Item {
        property QtObject appRoute: drawer.route
        RouteContent {
            id: scope
            anchors.fill: parent
            type: SheetType.BottomSheet
            appRoute: drawer.route
            content: drawer.content
            contentProperties: drawer.contentProperties
        }
    }
    Connections {
        target: drawer.route
        function onFinished() { drawer.close() }
    }
    onClosed: {
        if (drawer.route) drawer.route.dismiss()
    }
}
