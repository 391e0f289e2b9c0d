// Dialogs of the theme table: white at 88 % by day, the high surface container at 90 % by night, rounded 28 with
// a one-pixel light border, no elevation, a shadow at 18 %.
import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls
import Tarvolen.Style

T.Dialog {
    id: control
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding,
                            implicitHeaderWidth, implicitFooterWidth)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))
    padding: 24
    topPadding: 16

    background: Rectangle {
        objectName: "dialogBackground"
        radius: Theme.dialog.radius
        color: Theme.dialog.background
        border.width: 1
        border.color: Theme.dialog.border
        BoxShadow {
            objectName: "dialogShadow"
            anchors.fill: parent
            z: -1
            radius: parent.radius
            color: Theme.dialog.shadow.color
            blur: Theme.dialog.shadow.blur
            offsetY: Theme.dialog.shadow.offsetY
        }
    }

    header: Label {
        text: control.title
        visible: control.title
        elide: Label.ElideRight
        padding: 24
        bottomPadding: 0
        color: Theme.contentOnSurface
        font.pixelSize: Theme.headlineSmall.size
    }

    footer: DialogButtonBox {
        visible: count > 0
    }

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    T.Overlay.modeless: Rectangle { color: Qt.rgba(0, 0, 0, 0.12) }
}
