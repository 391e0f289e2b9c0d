// The window's own title bar: 40 pixels, a drag area across it (a double click toggles maximise) and the pin,
// minimise, maximise/restore and close buttons at the right.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

Rectangle {
    id: bar
    objectName: "windowTitleBar"
    required property QtObject manager
    required property var colors
    height: 40
    // The title bar's tint: a theme colour at 38/255.
    color: Qt.rgba(bar.colors.primary.r, bar.colors.primary.g, bar.colors.primary.b, 38 / 255)
    readonly property color ink: bar.colors.onSurface

    DragHandler {
        target: null
        grabPermissions: PointerHandler.CanTakeOverFromAnything
        onActiveChanged: if (active) bar.manager.startDrag()
    }
    TapHandler {
        onDoubleTapped: bar.manager.toggleMaximize()
    }

    component BarButton: AbstractButton {
        // The buttons draw glyphs only: the name is what assistive tools and keyboard users get.
        Accessible.role: Accessible.Button
        Accessible.name: text
        width: 42
        height: 40
        hoverEnabled: true
        background: Rectangle {
            radius: 16
            color: parent.hovered ? Qt.rgba(bar.ink.r, bar.ink.g, bar.ink.b, 0.08) : "transparent"
        }
    }

    Row {
        objectName: "windowButtons"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        BarButton {
            objectName: "pinButton"
            text: Messages.text("alwaysOnTop")
            Accessible.checkable: true
            Accessible.checked: bar.manager.alwaysOnTop
            onClicked: bar.manager.toggleAlwaysOnTop()
            contentItem: Item {
                Rectangle {
                    objectName: bar.manager.alwaysOnTop ? "pinFilled" : "pinOutlined"
                    x: (parent.width - 10) / 2; y: 11
                    width: 10; height: 10; radius: 5
                    color: bar.manager.alwaysOnTop ? bar.ink : "transparent"
                    border.color: bar.ink
                    border.width: 1.5
                }
                Rectangle { x: parent.width / 2 - 0.75; y: 21; width: 1.5; height: 8; color: bar.ink }
            }
        }
        BarButton {
            objectName: "minimizeButton"
            text: Messages.text("minimize")
            onClicked: bar.manager.minimize()
            contentItem: Item {
                Rectangle { anchors.centerIn: parent; width: 12; height: 1.5; color: bar.ink }
            }
        }
        BarButton {
            objectName: "maximizeButton"
            text: Messages.text(bar.manager.maximized ? "restore" : "maximize")
            onClicked: bar.manager.toggleMaximize()
            contentItem: Item {
                // Two overlapping squares while maximised, one otherwise.
                Rectangle {
                    visible: bar.manager.maximized
                    x: parent.width / 2 - 3; y: 12; width: 9; height: 9
                    color: "transparent"; border.color: bar.ink; border.width: 1.2
                }
                Rectangle {
                    x: bar.manager.maximized ? parent.width / 2 - 6 : parent.width / 2 - 5
                    y: bar.manager.maximized ? 15 : 15
                    width: bar.manager.maximized ? 9 : 10; height: width
                    color: bar.manager.maximized ? bar.color : "transparent"
                    border.color: bar.ink; border.width: 1.2
                }
            }
        }
        BarButton {
            objectName: "closeButton"
            text: Messages.text("closeWindow")
            onClicked: bar.manager.requestClose()
            contentItem: Label {
                text: "\u2715"
                color: bar.ink
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
