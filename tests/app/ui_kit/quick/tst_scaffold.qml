import QtQuick
import QtQuick.Controls
import QtTest
import Tarvolen.UiKit

Item {
    id: root
    width: 800
    height: 600

    Component {
        id: searchPage
        PageScaffold {
            property var heard: []
            property var reported: []
            property int closed: 0
            anchors.fill: parent
            title: "Connections"
            searchHandler: function(text) { heard.push(text) }
            onKeywordsChanged: keywords => reported.push(keywords)
            onCloseRequested: closed++
            actions: [ToolButton { objectName: "pageAction"; text: "+" }]
            Rectangle { anchors.fill: parent; color: "#ddd" }
        }
    }
    Component {
        id: plainPage
        PageScaffold {
            anchors.fill: parent
            title: "Editor"
            actions: [ToolButton { objectName: "pageAction"; text: "+" }]
        }
    }
    Component {
        id: liveList
        ScrollToEndView {
            id: v
            property int userScrolls: 0
            property alias model: listModel
            anchors.fill: parent
            onUserScroll: userScrolls++
            ListView {
                objectName: "liveList"
                anchors.fill: parent
                model: ListModel { id: listModel }
                delegate: Rectangle { width: ListView.view.width; height: 30; color: index % 2 ? "#eee" : "#ccc" }
            }
        }
    }

    TestCase {
        name: "Scaffold"
        when: windowShown

        function click(parent, name) {
            const b = findChild(parent, name)
            verify(b && b.visible, name)
            mouseClick(b)
        }

        function test_closeClearsThenLeavesAndBackKeepsThePage() {
            const p = createTemporaryObject(searchPage, root)
            waitForRendering(p)
            click(p, "searchButton")
            verify(p.scaffold.searching)
            const field = findChild(p, "searchField")
            tryVerify(() => field.activeFocus)
            keyClick("a")
            keyClick("b")
            compare(p.heard, ["a", "ab"])
            click(p, "searchCloseButton")
            compare(field.text, "")
            compare(p.heard[p.heard.length - 1], "")
            verify(p.scaffold.searching)
            click(p, "searchCloseButton")
            verify(!p.scaffold.searching)
            compare(findChild(p, "pageTitle").visible, true)

            click(p, "searchButton")
            keyClick("z")
            p.back()
            verify(!p.scaffold.searching)
            compare(p.closed, 0)
            compare(p.heard[p.heard.length - 1], "")
            p.back()
            compare(p.closed, 1)
        }
        function test_typedTextKeepsTheFirst256() {
            const p = createTemporaryObject(searchPage, root)
            click(p, "searchButton")
            testClipboard.setText("x".repeat(300))
            tryVerify(() => findChild(p, "searchField").activeFocus)
            keyClick(Qt.Key_V, Qt.ControlModifier)
            keyClick("y")
            compare(findChild(p, "searchField").text.length, 256)
            compare(p.heard[p.heard.length - 1].length, 256)
        }
        function test_keywordsNotifyOnChangeAndTheLastChipReportsEmpty() {
            const p = createTemporaryObject(searchPage, root)
            p.addKeyword("example.com")
            tryVerify(() => p.reported.length === 1)
            p.addKeyword("example.com")
            wait(50)
            compare(p.reported.length, 1)
            compare(findChild(p, "keywordRow").visible, true)
            click(p, "chipDelete")
            tryVerify(() => p.reported.length === 2)
            compare(p.reported[1], [])
            compare(findChild(p, "keywordRow").height, 0)
        }
        function test_noSearchStateNoSearchButton() {
            const p = createTemporaryObject(plainPage, root)
            waitForRendering(p)
            compare(findChild(p, "pageAction").visible, true)
            compare(findChild(p, "searchButton").visible, false)
        }

        function fill(v, n) {
            for (let i = 0; i < n; ++i) v.model.append({ n: i })
        }
        function list(v) { return findChild(v, "liveList") }
        function atEnd(l) { return Math.abs(l.contentY - (l.originY + l.contentHeight - l.height)) < 1 }

        function test_switchingOnReachesTheEndWithoutUserScroll() {
            const v = createTemporaryObject(liveList, root)
            fill(v, 100)
            waitForRendering(v)
            verify(!atEnd(list(v)))
            v.autoScrollToEnd = true
            tryVerify(() => v.animating)
            tryVerify(() => !v.busy && atEnd(list(v)))
            compare(v.userScrolls, 0)
        }
        function test_newEntriesScrollAgainAndAtTheEndNothingAnimates() {
            const v = createTemporaryObject(liveList, root)
            fill(v, 100)
            v.autoScrollToEnd = true
            tryVerify(() => !v.busy && atEnd(list(v)))
            fill(v, 5)
            tryVerify(() => v.animating)
            tryVerify(() => list(v).contentHeight >= 105 * 30 && atEnd(list(v)) && !v.animating)
            // Already at the end: a changed entry asks for the end again, and no animation runs.
            const before = v.scrollRequests
            let animated = false
            const watch = () => { if (v.animating) animated = true }
            v.animatingChanged.connect(watch)
            v.model.setProperty(0, "n", 7)
            tryVerify(() => v.scrollRequests === before + 1)
            wait(250)
            v.animatingChanged.disconnect(watch)
            verify(!animated)
            verify(atEnd(list(v)))
        }
        function test_userScrollIsReported() {
            const v = createTemporaryObject(liveList, root)
            fill(v, 100)
            waitForRendering(v)
            mouseDrag(list(v), 100, 300, 0, -150)
            tryVerify(() => v.userScrolls > 0)
        }
    }
}
