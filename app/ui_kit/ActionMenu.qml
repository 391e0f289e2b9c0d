// A menu panel: entries {label, onPressed, icon, danger, children}; an entry with children opens its sub-list in
// place (a cross-fade of 250 ms) with a back arrow; a leaf closes the popup first, then runs its action; an entry
// with neither is faded and ignores clicks. The panel is a card in the scheme's surfaceContainer (surface when the
// scheme has none) lifted by the shadow of elevation 12.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qt5Compat.GraphicalEffects
import Tarvolen.UiKit
import Tarvolen.Style as Style

Rectangle {
    id: menu
    objectName: "actionMenu"
    property var items: []
    property real minItemWidth: 200
    property real itemInset: 16
    property real fontSize: 15
    signal closeRequested()
    radius: 14
    readonly property var scheme: Style.Theme.colors
    color: scheme.surfaceContainer !== undefined ? scheme.surfaceContainer : Style.Theme.surface
    // Elevation 12: the shadow spreads twice that and drops half, as the theme's other elevations do.
    readonly property real elevation: 12
    implicitWidth: level.implicitWidth
    width: implicitWidth
    implicitHeight: level.implicitHeight
    Behavior on implicitHeight { NumberAnimation { duration: 250; easing.type: Easing.Linear } }

    Style.BoxShadow {
        objectName: "actionMenuShadow"
        anchors.fill: parent
        z: -1
        radius: menu.radius
        blur: 2 * menu.elevation
        offsetY: menu.elevation / 2
        color: Qt.rgba(Style.Theme.shadowColor.r, Style.Theme.shadowColor.g, Style.Theme.shadowColor.b, 0.2)
    }
    // The entries clipped to the card's rounded shape, anti-aliased.
    Rectangle {
        id: shape
        anchors.fill: parent
        radius: menu.radius
        antialiasing: true
        visible: false
    }
    Item {
        objectName: "actionMenuEntries"
        anchors.fill: parent
        clip: true
        layer.enabled: true
        layer.effect: OpacityMask { maskSource: shape }
        ActionMenuList {
            id: level
            objectName: "menuRoot"
            items: menu.items
            menu: menu
            width: menu.width
        }
    }
}
