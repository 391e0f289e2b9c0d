// The root frame: the notice layer over the window frame, which stacks the title bar over a 40-pixel strip and
// the navigator (empty until the home view comes). Hovering resumes a paused rendering; Ctrl+W hides the window.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Style

Page {
    id: frame
    objectName: "rootFrame"
    required property QtObject shell
    readonly property var colors: rootState ? rootState.colors : ({})
    Binding { target: Theme; property: "colors"; value: frame.colors }
    Binding { target: Theme; property: "dark"; value: rootState ? rootState.dark : false }
    background: Rectangle {
        objectName: "pageBackground"
        color: Theme.surface
    }

    HoverHandler {
        // Moves with no button held; a press alone does not move the point.
        onPointChanged: if (windowManager && point.pressedButtons === Qt.NoButton) windowManager.hovered()
    }
    Shortcut {
        sequence: "Ctrl+W"
        autoRepeat: true
        onActivated: if (windowManager) windowManager.closeWindowShortcut()
    }

    NoticeOverlay {
        anchors.fill: parent
        notices: frame.shell.notices
        Item {
            objectName: "windowFrame"
            anchors.fill: parent
            Column {
                anchors.fill: parent
                Item { width: parent.width; height: 40 }
                StackView {
                    objectName: "navigator"
                    width: parent.width
                    height: parent.height - 40
                    // Dialogs and sheets open over it (showAppDialog).
                    Component.onCompleted: AppDialogs.setRootNavigator(this)
                }
            }
            Loader {
                active: windowManager !== null && frame.colors.surface !== undefined
                width: parent.width
                sourceComponent: WindowTitleBar {
                    manager: windowManager
                    colors: frame.colors
                }
            }
        }
    }
}
