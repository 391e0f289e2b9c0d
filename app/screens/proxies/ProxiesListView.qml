// The list style: every shown group in one list (header, gap, and when unfolded rows of cards with gaps), each
// item as high as the state says before it is drawn; the header of the group scrolled into stays pinned on top,
// pushed up by the next one. The state turns the list's pixels into its own scroll positions and back.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Screens.Proxies

Item {
    id: body
    objectName: "proxiesListView"
    required property ProxiesPageState pageState
    clip: true

    // The scroll position in the state's terms: the list's padding of 16 above the first header counts.
    function position() {
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const item = list.contentItem.children[i]
            if (item.itemIndex !== undefined && item.visible)
                return list.contentY + list.topMargin - (item.y - pageState.itemOffset(item.itemIndex))
        }
        return list.contentY + list.topMargin - list.originY
    }
    function jumpTo(target) {
        const index = pageState.itemAtOffset(target)
        list.positionViewAtIndex(index, ListView.Beginning)
        const item = list.itemAtIndex(index)
        if (item) list.contentY = item.y - list.topMargin + (target - pageState.itemOffset(index))
        pageState.updateStickyHeader(position())
    }
    function animateTo(target) {
        const delta = target - position()
        scroll.to = list.contentY + delta
        scroll.restart()
    }
    function toggle(name) {
        const jump = pageState.toggleGroup(name, position(), list.height)
        if (jump !== undefined) jumpTo(jump)
    }
    function locate(name) { animateTo(pageState.listLocateTarget(name, list.height)) }

    EmptyStateView {
        anchors.fill: parent
        visible: !body.pageState.hasGroups
        label: body.pageState.emptyText
        illustration: Component { Controls.ProxyIllustration {} }
    }

    ListView {
        id: list
        objectName: "proxiesList"
        anchors.fill: parent
        visible: body.pageState.hasGroups
        topMargin: 16
        bottomMargin: 16
        leftMargin: 16
        rightMargin: 16
        model: body.pageState.listRows
        reuseItems: true
        ScrollBar.vertical: ScrollBar {}
        onContentYChanged: body.pageState.updateStickyHeader(body.position())
        Component.onCompleted: Qt.callLater(() => body.pageState.updateStickyHeader(body.position()))
        delegate: Item {
            id: row
            required property int index
            required property string kind
            required property real extent
            required property string groupName
            required property string groupType
            required property string subtitle
            required property string icon
            required property bool expanded
            required property var cards
            readonly property int itemIndex: index
            width: list.width - list.leftMargin - list.rightMargin
            height: extent
            ProxyGroupHeader {
                anchors.fill: parent
                visible: row.kind === "header"
                groupName: row.groupName
                groupType: row.groupType
                subtitle: row.subtitle
                icon: row.icon
                expanded: row.expanded
                iconStyle: body.pageState.iconStyle
                testing: body.pageState.testingGroups.indexOf(row.groupName) >= 0
                onToggled: body.toggle(row.groupName)
                onLocated: body.locate(row.groupName)
                onDelayTestRequested: body.pageState.testGroup(row.groupName)
            }
            // One slot per column, kept across reuse: a reused row only rebinds its cards, nothing is made again.
            Row {
                visible: row.kind === "row"
                anchors.fill: parent
                spacing: 8
                Repeater {
                    model: body.pageState.columns
                    delegate: Item {
                        id: slot
                        required property int index
                        readonly property var entry: row.kind === "row" && index < row.cards.length
                                                     ? row.cards[index] : null
                        width: (row.width - 8 * (body.pageState.columns - 1)) / Math.max(1, body.pageState.columns)
                        height: row.height
                        ProxyCard {
                            anchors.fill: parent
                            visible: !!slot.entry && !slot.entry.filler
                            node: slot.entry || ({})
                            cardType: body.pageState.cardType
                            onPicked: body.pageState.pickNode(node.groupName, node.groupType, node.name)
                            onTestRequested: body.pageState.testNode(node.name, node.testUrl)
                        }
                    }
                }
            }
        }
    }
    NumberAnimation {
        id: scroll
        target: list
        property: "contentY"
        duration: 300
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
    }

    // The pinned header, redrawn only when the state publishes another one.
    Rectangle {
        id: pinned
        objectName: "pinnedHeader"
        readonly property var entry: body.pageState.stickyHeader
        visible: body.pageState.hasGroups && entry.groupName !== undefined
        width: body.width
        height: body.pageState.headerHeight + 16 + 8
        y: -body.pageState.stickyOffset
        color: body.Material.background
        ProxyGroupHeader {
            x: 16
            y: 16
            width: parent.width - 32
            height: body.pageState.headerHeight
            groupName: pinned.entry.groupName || ""
            groupType: pinned.entry.groupType || ""
            subtitle: pinned.entry.subtitle || ""
            icon: pinned.entry.icon || ""
            expanded: !!pinned.entry.expanded
            iconStyle: body.pageState.iconStyle
            testing: body.pageState.testingGroups.indexOf(groupName) >= 0
            onToggled: body.toggle(groupName)
            onLocated: body.locate(groupName)
            onDelayTestRequested: body.pageState.testGroup(groupName)
        }
    }
}
