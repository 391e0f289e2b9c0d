// One group's grid of node cards: the page's column count, 8 between cards, 16 around and 96 at the bottom for
// the floating button. The scroll position is kept per profile and group while the application runs.
import QtQuick
import QtQuick.Controls
import Tarvolen.Screens.Proxies

GridView {
    id: grid
    objectName: "groupGrid_" + groupName
    required property string groupName
    required property ProxiesPageState pageState
    readonly property string storageKey: pageState.gridStorageKey(groupName)
    readonly property real maxExtent: Math.max(0, contentHeight + topMargin + bottomMargin - height)
    clip: true
    leftMargin: 16
    rightMargin: 8
    topMargin: 16
    bottomMargin: 96
    cellWidth: Math.floor((width - leftMargin - rightMargin) / Math.max(1, pageState.columns))
    cellHeight: pageState.cardHeight + 8
    model: pageState.groupCards(groupName)
    ScrollBar.vertical: ScrollBar {}
    Component.onCompleted: {
        const saved = pageState.savedScroll(storageKey)
        if (saved > 0) contentY = saved - topMargin
    }
    onContentYChanged: pageState.saveScroll(storageKey, contentY + topMargin)

    function locate() {
        const target = pageState.tabLocateTarget(maxExtent)
        if (target === undefined) return
        scrollAnimation.to = target - topMargin
        scrollAnimation.restart()
    }
    NumberAnimation {
        id: scrollAnimation
        target: grid
        property: "contentY"
        duration: 300
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
    }

    delegate: Item {
        id: cell
        required property string name
        required property string shownName
        required property string typeText
        required property string desc
        required property bool selected
        required property bool fixedMark
        required property string delayKind
        required property string delayText
        required property string delayColor
        required property string groupType
        required property string testUrl
        width: grid.cellWidth
        height: grid.cellHeight
        ProxyCard {
            width: parent.width - 8
            height: grid.pageState.cardHeight
            cardType: grid.pageState.cardType
            // Through the cell's id: the card's own `selected` would shadow the role.
            node: ({ name: cell.name, shownName: cell.shownName, typeText: cell.typeText, desc: cell.desc,
                     selected: cell.selected, fixedMark: cell.fixedMark, delayKind: cell.delayKind,
                     delayText: cell.delayText, delayColor: cell.delayColor, groupName: grid.groupName,
                     groupType: cell.groupType, testUrl: cell.testUrl })
            onPicked: grid.pageState.pickNode(grid.groupName, cell.groupType, cell.name)
            onTestRequested: grid.pageState.testNode(cell.name, cell.testUrl)
        }
    }
}
