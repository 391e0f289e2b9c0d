// The home screen: one page per navigation item of the current layout, from the router's table, side by side
// in a pager that cannot be dragged. The pager follows the current page label: read once for the first page
// (index 0 when the label has no item), then turned by each change to a different label. Each page is a
// KeepAlivePage with its item's keep flag. With `animate` a change slides over
// 300 ms (the shell asks it on the narrow layout); with `nested` every page sits in a navigator of its own, so
// that pages pushed from it stay beside the side panel.
import QtQuick
import QtQuick.Controls
import Tarvolen.State
import Tarvolen.Router
import Tarvolen.UiKit

Item {
    id: home
    objectName: "homeScreen"
    ProviderValue { id: navigation; name: "currentNavigationItemsStateProvider" }
    readonly property var items: navigation.value !== undefined ? navigation.value.value : []
    // Only a change of the count makes the pages anew.
    readonly property int pageCount: items.length
    property int currentIndex: 0
    readonly property string currentLabel: currentIndex < items.length ? items[currentIndex].label : ""
    property bool ready: false
    property bool animate: false
    property bool nested: false

    function indexOf(label) {
        for (let i = 0; i < home.items.length; ++i)
            if (home.items[i].label === label)
                return i
        return -1
    }
    function hasPage(label) { return home.indexOf(label) >= 0 }
    // Jumps; a label without an item leaves the pager where it is.
    function switchToPage(label) {
        const i = home.indexOf(label)
        if (i >= 0)
            home.currentIndex = i
    }
    function currentNavigator() {
        for (let i = 0; i < repeater.count; ++i) {
            const slot = repeater.itemAt(i)
            if (slot && slot.current)
                return slot.navigator
        }
        return null
    }
    function canGoBackInCurrentPage() {
        const n = home.currentNavigator()
        return n !== null && n.depth > 1
    }
    function backInCurrentPage() {
        const n = home.currentNavigator()
        if (n !== null && n.depth > 1)
            n.pop()
    }
    function pageUrl(label) { return PageTable.keys().indexOf(label) >= 0 ? PageTable.page(label) : "" }

    ProviderValue {
        id: pageLabel
        name: "currentPageLabelProvider"
        onValueChanged: if (home.ready && value !== undefined && value !== home.currentLabel) home.switchToPage(value)
    }
    Component.onCompleted: {
        home.currentIndex = Math.max(0, home.indexOf(pageLabel.value))
        home.ready = true
    }

    Item {
        id: pager
        objectName: "homePager"
        anchors.fill: parent
        clip: true
        // The strip of pages; it slides to the current one or jumps.
        Item {
            id: strip
            objectName: "homeStrip"
            width: pager.width * Math.max(1, home.pageCount)
            height: pager.height
            x: -home.currentIndex * pager.width
            readonly property bool sliding: slide.running
            Behavior on x {
                enabled: home.animate && home.ready
                NumberAnimation { id: slide; duration: 300; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
            }
        Repeater {
            id: repeater
            model: home.pageCount
            delegate: Item {
                id: slot
                required property int index
                readonly property var item: home.items[index]
                readonly property string label: item ? item.label : ""
                readonly property bool current: index === home.currentIndex
                objectName: "homeSlot_" + label
                x: index * pager.width
                width: pager.width
                height: pager.height
                visible: current || strip.sliding
                property Item navigator: null
                readonly property url url: home.pageUrl(label)
                // A kept page stays made once shown; the others only while in view.
                KeepAlivePage {
                    objectName: "homePage_" + slot.label
                    anchors.fill: parent
                    inView: slot.current
                    keep: slot.item !== undefined && slot.item.keep === true
                    child: home.nested ? navigatorPage : slot.url.toString() !== "" ? urlPage : notSupportedPage
                }
                Component {
                    id: urlPage
                    Loader { source: slot.url }
                }
                Component {
                    id: notSupportedPage
                    NotSupportedPage { label: slot.label }
                }
                Component {
                    id: navigatorPage
                    StackView {
                        objectName: "homeNavigator_" + slot.label
                        Component.onCompleted: {
                            if (slot.url.toString() !== "")
                                push(slot.url, {}, StackView.Immediate)
                            else
                                push(notSupported, {label: slot.label}, StackView.Immediate)
                            slot.navigator = this
                        }
                        Component.onDestruction: if (slot.navigator === this) slot.navigator = null
                    }
                }
            }
        }
        }
    }

    Component {
        id: notSupported
        NotSupportedPage {}
    }
}
