// The tappable card of the screens: plain (outlined) or filled, with selected and error states. Colours and the
// border come from ControlsLogic per state; without onPressed the card is disabled.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.UiKit.Controls as Kit
import Tarvolen.Controls

Item {
    id: root
    objectName: "commonCard"
    default property alias content: body.data
    property string type: "plain"
    // The tap action (a function); none shows the card disabled.
    property var pressHandler: null
    property bool isSelected: false
    property bool isError: false
    property bool animateIn: false
    property Component selectedOverlay: null
    property real insets: 0
    // A SectionHeader's label and icon above the content; an empty label for none.
    property string headerLabel
    property string headerIcon
    property real radius: 14

    readonly property bool enabledCard: typeof pressHandler === "function"
    readonly property bool active: button.hovered || button.activeFocus || button.pressed
    readonly property var colors: ControlsLogic.cardColors(type, isSelected, isError, active, Theme.colors)
    readonly property color foreground: colors.foreground

    implicitWidth: column.implicitWidth + 2 * insets
    implicitHeight: column.implicitHeight + 2 * insets

    Kit.EntranceAnimation {
        id: entrance
        anchors.fill: parent
        play: root.animateIn

        AbstractButton {
            id: button
            objectName: "cardButton"
            width: root.width
            height: root.height
            enabled: root.enabledCard
            hoverEnabled: true
            onClicked: if (root.enabledCard) root.pressHandler()
            background: Rectangle {
                objectName: "cardSurface"
                radius: root.radius
                color: root.colors.background
                border.width: root.colors.hasBorder ? 1 : 0
                border.color: root.colors.border
                opacity: root.enabledCard ? 1 : 0.38
                Rectangle {
                    objectName: "cardInk"
                    anchors.fill: parent
                    radius: parent.radius
                    color: root.colors.ink
                    opacity: button.pressed ? 0.10 : button.hovered ? 0.08 : 0
                }
            }
            contentItem: Item {}
        }

        Column {
            id: column
            x: root.insets
            y: root.insets
            width: root.width - 2 * root.insets
            SectionHeader {
                visible: root.headerLabel !== ""
                width: parent.width
                label: root.headerLabel
                icon: root.headerIcon
                color: root.foreground
                insetLeft: 16
                insetTop: 16
                insetRight: 16
                insetBottom: 0
            }
            Item {
                id: body
                width: parent.width
                implicitHeight: childrenRect.height
                height: implicitHeight
            }
        }

        Loader {
            objectName: "selectedOverlay"
            anchors.fill: parent
            active: root.isSelected && root.selectedOverlay !== null
            sourceComponent: root.selectedOverlay
        }
    }
}
