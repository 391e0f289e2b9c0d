import QtQuick
import QtQuick.Controls
import QtTest
import Tarvolen.UiKit

Item {
    id: root
    width: 400
    height: 300

    // A navigator with a plain first page and, pushed over it, a guarded one.
    Component {
        id: navigatorView
        StackView {
            id: nav
            anchors.fill: parent
            property var answers: []
            property var contexts: []
            // What the guarded page's handler answers: a bool, or a promise whose resolve is kept in `resolve`.
            property var reply: false
            property var resolve: null
            initialItem: Item { objectName: "firstPage" }
            function pushGuarded() {
                nav.push(guardedPage, {}, StackView.Immediate)
            }
            Component {
                id: guardedPage
                Item {
                    objectName: "guardedPage"
                    PopGuard {
                        anchors.fill: parent
                        handler: function(context) {
                            nav.contexts.push(context)
                            if (nav.reply !== "promise")
                                return nav.reply
                            return new Promise(r => { nav.resolve = r })
                        }
                        Rectangle { objectName: "guardedChild"; anchors.fill: parent }
                    }
                }
            }
        }
    }

    // A paged view of three pages, the middle one not kept; each page a counter whose value is its state.
    Component {
        id: pagedView
        Item {
            id: paged
            anchors.fill: parent
            property int current: 0
            property int made: 0
            readonly property var keeps: [true, false, true]
            Repeater {
                id: pages
                model: 3
                KeepAlivePage {
                    required property int index
                    anchors.fill: parent
                    inView: paged.current === index
                    keep: paged.keeps[index]
                    visible: inView
                    child: Component {
                        Item {
                            property int count: 0
                            Component.onCompleted: paged.made++
                        }
                    }
                }
            }
            function page(i) { return pages.itemAt(i) }
        }
    }

    TestCase {
        name: "Guards"
        when: windowShown

        function guardedNavigator(reply) {
            const nav = createTemporaryObject(navigatorView, root)
            nav.reply = reply
            nav.pushGuarded()
            compare(nav.currentItem.objectName, "guardedPage")
            return nav
        }

        function test_aDirectPopIsRefusedAndHandedToTheHandler() {
            const nav = guardedNavigator(false)
            verify(!PopGuards.maybePop(nav))
            compare(nav.depth, 2)
            compare(nav.contexts.length, 1)
            compare(nav.contexts[0], findChild(nav.currentItem, "popGuard"))
            // The Back key is a pop request too; false keeps the page.
            findChild(nav.currentItem, "popGuard").forceActiveFocus()
            keyClick(Qt.Key_Back)
            compare(nav.contexts.length, 2)
            compare(nav.depth, 2)
            // An unguarded page pops as usual; the first page does not.
            nav.push(Qt.createQmlObject("import QtQuick; Item {}", nav), {}, StackView.Immediate)
            verify(PopGuards.maybePop(nav))
            compare(nav.currentItem.objectName, "guardedPage")
            nav.pop(StackView.Immediate)
            verify(!PopGuards.maybePop(nav))
            compare(nav.depth, 1)
        }

        function test_aTrueAnswerPopsTheRoute() {
            const nav = guardedNavigator(true)
            verify(!PopGuards.maybePop(nav))
            compare(nav.depth, 1)
            compare(nav.currentItem.objectName, "firstPage")
        }

        function test_thePopWaitsForTheAnswerAndNeedsTheGuardShown() {
            const nav = guardedNavigator("promise")
            PopGuards.maybePop(nav)
            verify(nav.resolve !== null)
            wait(20)
            compare(nav.depth, 2)
            nav.resolve(true)
            tryCompare(nav, "depth", 1)

            // Answered while another page covers the guarded one: nothing pops.
            nav.resolve = null
            nav.pushGuarded()
            PopGuards.maybePop(nav)
            const cover = Qt.createQmlObject("import QtQuick; Item { objectName: 'cover' }", nav)
            nav.push(cover, {}, StackView.Immediate)
            nav.resolve(true)
            wait(20)
            compare(nav.depth, 3)
            compare(nav.currentItem.objectName, "cover")

            // Answered after the guarded page is gone: nothing pops, the first page stays.
            nav.pop(StackView.Immediate)
            nav.resolve = null
            PopGuards.maybePop(nav)
            const late = nav.resolve
            nav.pop(StackView.Immediate)
            compare(nav.depth, 1)
            late(true)
            wait(20)
            compare(nav.depth, 1)
            compare(nav.currentItem.objectName, "firstPage")
        }

        function test_aKeptPageKeepsItsStateAndAnotherIsMadeAfresh() {
            const v = createTemporaryObject(pagedView, root)
            compare(v.made, 1)
            verify(v.page(0).item !== null)
            verify(v.page(1).item === null)
            v.page(0).item.count = 7
            v.current = 1
            v.page(1).item.count = 5
            v.current = 2
            verify(v.page(0).alive)
            verify(!v.page(1).alive)
            verify(v.page(2).alive)
            v.current = 0
            compare(v.page(0).item.count, 7)
            v.current = 1
            compare(v.page(1).item.count, 0)
            compare(v.made, 4)
        }
    }
}
