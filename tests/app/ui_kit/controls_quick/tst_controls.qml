import QtQuick
import QtTest
import Tarvolen.UiKit.Controls

Item {
    id: root
    width: 400
    height: 400

    Component {
        id: expandIcon
        RotatingExpandIcon {}
    }
    Component {
        id: donut
        DonutChartView {
            width: 100
            height: 100
        }
    }
    Component {
        id: line
        LineChartView {
            width: 200
            height: 100
        }
    }
    Component {
        id: unbounded
        Item {
            property alias spinner: s
            StarSpinner { id: s }
        }
    }
    Component {
        id: box
        Item {
            width: 100
            height: 40
            property alias spinner: s
            StarSpinner { id: s }
        }
    }
    Component {
        id: removable
        RemovableListItem {
            width: 200
            Rectangle { width: 200; height: 40; color: "red" }
        }
    }
    Component {
        id: entrance
        EntranceAnimation {
            Rectangle { width: 20; height: 20 }
        }
    }

    Component {
        id: grey
        GreyscaleWhenDisabled {
            disabled: true
            Rectangle { width: 20; height: 20; color: "red" }
        }
    }
    Component {
        id: rebuilder
        PeriodicRebuilder {
            interval: 50
            Text { text: "tick " + parent.parent.tick }
        }
    }
    Component {
        id: pressCard
        PressScaleCard {
            width: 60
            height: 60
            Rectangle { width: 60; height: 60; color: "blue" }
        }
    }

    Component {
        id: pager
        Item {
            id: host
            width: 100
            height: 50
            property var labels: ["a", "b", "c", "d"]
            property alias view: list
            property alias jump: j
            ListView {
                id: list
                anchors.fill: parent
                orientation: ListView.Horizontal
                snapMode: ListView.SnapOneItem
                highlightRangeMode: ListView.StrictlyEnforceRange
                highlightMoveDuration: 250
                model: parent.labels
                delegate: Rectangle { width: 100; height: 50; color: index % 2 ? "red" : "blue" }
            }
            PagerJump {
                id: j
                view: list
                labels: host.labels
                currentLabel: "c"
            }
        }
    }

    Component {
        id: keptPage
        KeepAliveHost {
            sourceComponent: Item {
                id: page
                property alias wrapper: w
                property int edits: 0
                property bool keep: true
                KeepAliveWrapper {
                    id: w
                    keepAlive: page.keep
                    Rectangle { width: 10; height: 10 }
                }
            }
        }
    }

    Component {
        id: removableInHost
        KeepAliveHost {
            sourceComponent: RemovableListItem {
                width: 200
                Rectangle { width: 200; height: 40 }
            }
        }
    }

    TestCase {
        name: "Controls"
        when: windowShown

        function init() {
            failOnWarning(/.*/)
        }

        function test_expandIconMadeExpandedIsTurnedAndGoesBackIn200ms() {
            const icon = createTemporaryObject(expandIcon, root, {expanded: true})
            compare(icon.turn, 0.5)
            verify(!icon.running)
            icon.expanded = false
            verify(icon.running)
            wait(120)
            verify(icon.running)
            verify(icon.turn > 0 && icon.turn < 0.5)
            tryVerify(() => !icon.running, 400)
            compare(icon.turn, 0)
            icon.expanded = false
            verify(!icon.running)
        }

        function test_donutRestartsOnlyForAnotherListObject() {
            const a = [{value: 1, color: "red"}, {value: 9, color: "blue"}]
            // Initial properties reach the view as copies, so the list object is handed over afterwards.
            const ring = createTemporaryObject(donut, root)
            compare(ring.t, 0)
            ring.segments = a
            compare(ring.restarts, 1)
            tryVerify(() => !ring.running, 1000)
            ring.segments = a
            compare(ring.restarts, 1)
            verify(!ring.running)
            const equal = [{value: 1, color: "red"}, {value: 9, color: "blue"}]
            ring.segments = equal
            compare(ring.restarts, 2)
            compare(ring.previousSegments, a)
            verify(ring.running)
            tryVerify(() => !ring.running && ring.t === 1, 1000)
            tryVerify(() => ring.painter.arcCount === 2, 1000)
        }

        function test_lineNormalisesEqualValuesToZero() {
            const chart = createTemporaryObject(line, root, {points: [{x: 1, y: 5}, {x: 2, y: 5}]})
            compare(chart.normalized.length, 2)
            compare(chart.normalized[0].y, 0)
            compare(chart.normalized[1].y, 0)
            compare(chart.normalized[1].x, 1)
            const one = createTemporaryObject(line, root, {points: [{x: 3, y: 3}]})
            compare(one.normalized[0].x, 0)
            compare(one.normalized[0].y, 0)
        }

        function test_starSpinnerSide() {
            const free = createTemporaryObject(unbounded, root)
            compare(free.spinner.width, 32)
            compare(free.spinner.height, 32)
            const boxed = createTemporaryObject(box, root)
            compare(boxed.spinner.width, 40)
            compare(boxed.spinner.height, 40)
            verify(boxed.spinner.running)
        }

        function test_removedTwiceCallsBackOnce() {
            let calls = 0
            const row = createTemporaryObject(removable, root, {onRemoved: () => calls++})
            compare(row.height, 40)
            row.remove = true
            verify(row.removing)
            row.remove = false
            row.remove = true
            tryVerify(() => !row.removing, 1000)
            compare(calls, 1)
            compare(row.height, 0)
        }

        function test_destroyedMidRemovalNeverCallsBack() {
            let calls = 0
            const row = removable.createObject(root, {onRemoved: () => calls++, removalStyle: "resize"})
            row.remove = true
            wait(100)
            row.destroy()
            wait(500)
            compare(calls, 0)
        }

        function test_pagerKeepsTheSelectedPageWithoutAnimation() {
            const p = createTemporaryObject(pager, root)
            p.view.currentIndex = 2
            tryVerify(() => p.view.contentX === 200 && !p.view.moving, 1000)
            const seen = []
            p.view.contentXChanged.connect(() => seen.push(p.view.contentX))
            p.labels = ["x", "a", "b", "c", "d"]
            tryCompare(p.view, "currentIndex", 3, 200)
            compare(p.view.contentX, 300)
            verify(!p.view.moving)
            wait(100)
            // Straight to the page: no positions in between.
            for (const x of seen)
                verify(x === 0 || x === 200 || x === 300, "contentX " + x)
            compare(p.view.contentX, 300)
            compare(p.view.highlightMoveDuration, 250)
            // The same count: no jump.
            p.view.currentIndex = 1
            p.labels = ["y", "a", "b", "c", "d"]
            wait(50)
            verify(p.view.currentIndex !== 3)
        }

        function test_otherControlsLoadCleanly() {
            const g = createTemporaryObject(grey, root)
            compare(g.width, 20)
            g.disabled = false
            const r = createTemporaryObject(rebuilder, root)
            compare(r.tick, 0)
            tryVerify(() => r.tick >= 2, 1000)
            let taps = 0
            const card = createTemporaryObject(pressCard, root, {action: () => taps++})
            mouseClick(card)
            compare(taps, 1)
        }

        function test_entranceDoesNotReplay() {
            const e = createTemporaryObject(entrance, root)
            tryVerify(() => e.progress === 1, 1000)
            e.content[0].width = 30
            wait(50)
            compare(e.progress, 1)
            compare(e.plays, 1)
        }

        function test_keepAliveHoldsThePageWhileSetAndReleasesOnce() {
            const host = createTemporaryObject(keptPage, root)
            const page = host.item
            verify(page.wrapper.holding)
            compare(host.keepAliveHandles, 1)
            compare(page.wrapper.width, 10)
            page.edits = 3
            // Off screen, the handle keeps the page and its state.
            host.wanted = false
            verify(host.item === page)
            compare(host.item.edits, 3)
            // keepAlive off: the handle goes and the page with it, released once.
            page.keep = false
            compare(host.keepAliveHandles, 0)
            verify(host.item === null)
            // Back on screen: a fresh page and one handle again; removed, it gives it back.
            host.wanted = true
            compare(host.keepAliveHandles, 1)
            compare(host.item.edits, 0)
            host.active = false
            compare(host.keepAliveHandles, 0)
        }

        function test_rowHoldsAKeepAliveHandleOnlyWhileItsRemovalRuns() {
            const host = createTemporaryObject(removableInHost, root)
            let calls = 0
            host.item.onRemoved = () => calls++
            compare(host.keepAliveHandles, 0)
            host.item.remove = true
            compare(host.keepAliveHandles, 1)
            // Scrolled away mid-animation: kept, and it still calls back.
            host.wanted = false
            verify(host.item !== null)
            tryVerify(() => calls === 1, 1000)
            compare(host.keepAliveHandles, 0)
            verify(host.item === null)
        }
    }
}
