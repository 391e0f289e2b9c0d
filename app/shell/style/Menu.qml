// Popup menus of the theme table: white at 96 % by day, the high surface container at 96 % by night, rounded 20,
// the shadow of elevation 8 at 16 %.
import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls
import Tarvolen.Style

T.Menu {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    margins: 0
    verticalPadding: 8
    transformOrigin: !cascade ? Item.Top : (mirrored ? Item.TopRight : Item.TopLeft)

    delegate: MenuItem { }

    contentItem: ListView {
        implicitHeight: contentHeight
        model: control.contentModel
        interactive: Window.window ? contentHeight + control.topPadding + control.bottomPadding > Window.window.height : false
        clip: true
        currentIndex: control.currentIndex
        ScrollIndicator.vertical: ScrollIndicator { }
    }

    background: Rectangle {
        objectName: "menuBackground"
        implicitWidth: 200
        implicitHeight: 48
        radius: Theme.menu.radius
        color: Theme.menu.background
        BoxShadow {
            objectName: "menuShadow"
            anchors.fill: parent
            z: -1
            radius: parent.radius
            color: Theme.menu.shadow.color
            blur: Theme.menu.shadow.blur
            offsetY: Theme.menu.shadow.offsetY
        }
    }

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    T.Overlay.modeless: Rectangle { color: "transparent" }
}
