import QtQuick
import QtTest
import Tarvolen.Controls
import Tarvolen.Style
import Tarvolen.UiKit
import Tarvolen.UiKit.Controls as Kit

Item {
    id: root
    width: 600
    height: 1000

    readonly property var scheme: ({
        primary: "#ff0000", surfaceContainerHighest: "#00ff00", surfaceContainerLow: "#ffffff",
        surfaceContainerHigh: "#eeeeee", secondaryContainer: "#0000ff", surface: "#ffffff",
        onSurface: "#000000", error: "#880000", outlineVariant: "#777777"
    })
    Component.onCompleted: Theme.colors = scheme

    Component {
        id: card
        CommonCard {
            width: 120
            height: 60
            Item { width: 10; height: 10 }
        }
    }
    Component {
        id: overlay
        Rectangle { objectName: "overlayItem"; color: "#00ffff" }
    }
    Component {
        id: emptyState
        Item {
            width: 400
            height: 1000
            property alias view: view
            EmptyStateView {
                id: view
                anchors.fill: parent
                label: "Nothing here"
                illustration: Component { Item { width: 200; height: 264 } }
            }
        }
    }
    Component {
        id: missingArt
        StarIllustration { asset: ":/assets/images/empty/missing.svg"; points: 5; innerRatio: 0.8 }
    }
    Component {
        id: logArt
        LogIllustration {}
    }
    Component {
        id: emoji
        EmojiText { width: 300 }
    }
    Component {
        id: fade
        Kit.ScaleFadeIn {
            width: 10
            height: 10
            Rectangle { width: 10; height: 10 }
        }
    }
    Component {
        id: cut
        OverflowTooltipText { width: 60; maximumLineCount: 1; text: "a long long long long name" }
    }
    Component {
        id: framedDialog
        AppDialog {
            title: "Title"
            width: implicitWidth
            height: implicitHeight
            Item { width: 100; height: 2000 }
        }
    }

    Component {
        id: switchTile
        SettingsTile {
            width: 300
            title: "Allow LAN"
            property var got: []
            tileAction: SwitchTileAction { value: true; onChanged: v => got.push(v) }
        }
    }
    Component {
        id: picker
        OptionPickerDialog {
            title: "Pick"
            width: implicitWidth
            height: implicitHeight
            options: Array.from({ length: 40 }, (_, i) => "option " + i)
            value: "option 39"
        }
    }
    Component {
        id: groupRow
        GroupedListTile { width: 300; title: "row" }
    }
    Component {
        id: popper
        PopSwitcher { width: 40; height: 40 }
    }
    Component {
        id: square
        Rectangle { width: 20; height: 20; color: "red" }
    }
    Component {
        id: circle
        Rectangle { width: 20; height: 20; radius: 10; color: "blue" }
    }
    Component {
        id: iconView
        IconView { width: 24; height: 24 }
    }

    Component {
        id: slider
        CrossSlideSwitcher {
            width: 200
            first: square
            second: circle
        }
    }

    Component {
        id: guard
        BackGuard {
            property int leaves: 0
            onLeave: leaves++
        }
    }

    TestCase {
        name: "SharedControls"
        when: windowShown

        function pixel(item, x, y) {
            const img = grabImage(item)
            return img.pixel(x, y)
        }
        function same(a, b) {
            return Math.abs(a.r - b.r) < 0.02 && Math.abs(a.g - b.g) < 0.02 && Math.abs(a.b - b.b) < 0.02
        }

        function test_cardBorderTable() {
            const c = createTemporaryObject(card, root, { pressHandler: function () {} })
            waitForRendering(c)
            const surface = findChild(c, "cardSurface")
            verify(same(surface.border.color, Qt.color("#00ff00")), "idle border " + surface.border.color)
            compare(surface.border.width, 1)
            const p = pixel(c, 60, 0)
            verify(p.g > 0.5 && p.r < 0.3 && p.b < 0.3, "sampled " + p)
            mouseMove(c, 60, 30)
            tryVerify(() => Math.abs(surface.border.color.a - 153 / 255) < 0.01 && surface.border.color.r > 0.99)
            c.isSelected = true
            mouseMove(root, 500, 900)
            tryVerify(() => same(surface.border.color, Qt.color("#ff0000")) && surface.border.color.a > 0.99)
            const filled = createTemporaryObject(card, root, { type: "filled", pressHandler: function () {} })
            compare(findChild(filled, "cardSurface").border.width, 0)
            filled.isError = true
            compare(findChild(filled, "cardSurface").border.width, 1)
        }

        function test_cardWithoutActionIsDisabledAndOverlayOnlyWhileSelected() {
            const c = createTemporaryObject(card, root, { selectedOverlay: overlay })
            verify(!findChild(c, "cardButton").enabled)
            compare(findChild(c, "selectedOverlay").item, null)
            c.isSelected = true
            verify(findChild(c, "selectedOverlay").item !== null)
            let taps = 0
            const live = createTemporaryObject(card, root, { pressHandler: function () { taps++ } })
            mouseClick(live, 30, 30)
            compare(taps, 1)
        }

        function test_headerWithActionsIsEightLowerAtBothEnds() {
            const plain = createTemporaryObject(Qt.createComponent("qrc:/qt/qml/Tarvolen/Controls/SectionHeader.qml"),
                                                root, { label: "Header", width: 300 })
            const withActions = createTemporaryObject(Qt.createComponent("qrc:/qt/qml/Tarvolen/Controls/SectionHeader.qml"),
                                                      root, { label: "Header", width: 300 })
            const a = Qt.createQmlObject("import QtQuick; Item { width: 24; height: 24 }", withActions)
            withActions.actions = [a]
            compare(plain.topInset - withActions.topInset, 8)
            compare(plain.bottomInset - withActions.bottomInset, 8)
        }

        function test_emptyStateSitsAboveTheCentre() {
            const e = createTemporaryObject(emptyState, root)
            const content = findChild(e.view, "emptyStateContent")
            tryVerify(() => content.height > 0)
            // 264 of drawing, 16 of gap and the label: with a 300-high content, 262.5 above it.
            compare(ControlsLogic.emptyStateTop(1000, 300), 262.5)
            fuzzyCompare(content.y, (1000 - content.height) * 0.375, 0.01)
        }

        function test_missingAssetShowsTheErrorIconOnTheStar() {
            const art = createTemporaryObject(missingArt, root)
            const svg = findChild(art, "themedSvgAsset")
            verify(svg.failed)
            verify(findChild(art, "themedSvgError").visible)
            verify(findChild(art, "illustrationStar").visible)
            const log = createTemporaryObject(logArt, root)
            verify(!findChild(log, "themedSvgAsset").failed)
            tryVerify(() => findChild(log, "themedSvgImage").status === Image.Ready)
        }

        function test_emojiTextEscapesAndMarksRuns() {
            const t = createTemporaryObject(emoji, root, { plainText: "<b>x</b> \uD83C\uDDEF\uD83C\uDDF5 Tokyo" })
            verify(t.text.indexOf("&lt;b&gt;x&lt;/b&gt;") === 0, t.text)
            verify(t.text.indexOf("font-family:'Twemoji'") > 0)
            const runs = ControlsLogic.emojiRuns("Node \uD83C\uDDEF\uD83C\uDDF5 Tokyo")
            compare(runs.length, 3)
            verify(runs[1].emoji)
            compare(runs[1].text, "\uD83C\uDDEF\uD83C\uDDF5")
        }

        function test_scaleFadeInAtFifteenHundredths() {
            const f = createTemporaryObject(fade, root, { progress: 0.15 })
            const inner = findChild(f, "scaleFadeInContent")
            fuzzyCompare(inner.opacity, 0.5, 0.001)
            verify(inner.scale > 0.7 && inner.scale < 1)
        }

        function test_cutTextTipsOnLongPress() {
            const t = createTemporaryObject(cut, root)
            tryVerify(() => t.overflowing)
            mousePress(t, 10, 5)
            tryVerify(() => t.tipShown, 3000)
            mouseRelease(t, 10, 5)
        }

        function test_switchRowTappedOnTrueReportsFalse() {
            const t = createTemporaryObject(switchTile, root)
            mouseClick(t, 20, t.height / 2)
            compare(t.got, [false])
            verify(findChild(t, "tileSwitch").checked)
        }

        function test_pickerOfFortyShowsTheLastOnOpening() {
            const d = createTemporaryObject(picker, root)
            const scroll = findChild(d, "dialogScroll")
            tryVerify(() => scroll.contentY > 0)
            const last = d.rowAt(39)
            const p = last.mapToItem(scroll, 0, 0)
            verify(p.y >= 0 && p.y + last.height <= scroll.height + 0.5, "last row at " + p.y)
            let chosen
            d.popRequested.connect(v => chosen = v)
            mouseClick(last, 40, last.height / 2)
            compare(chosen, "option 39")
        }

        function test_groupedRowsCornersAndDividers() {
            const one = createTemporaryObject(groupRow, root, { position: ControlsLogic.itemPosition(0, 1) })
            compare(one.shape.topRadius, 24)
            compare(one.shape.bottomRadius, 24)
            verify(!findChild(one, "groupedRowDivider").visible)
            const names = [0, 1, 2].map(i => ControlsLogic.itemPosition(i, 3))
            compare(names, ["start", "middle", "end"])
            const mid = createTemporaryObject(groupRow, root, { position: names[1] })
            compare(mid.shape.topRadius + mid.shape.bottomRadius, 0)
            verify(findChild(mid, "groupedRowDivider").visible)
            const last = createTemporaryObject(groupRow, root, { position: names[2] })
            compare(last.shape.bottomRadius, 24)
            verify(!findChild(last, "groupedRowDivider").visible)
        }

        function test_popChildStartsAtZeroScaleTurned() {
            const p = createTemporaryObject(popper, root, { sourceComponent: square, key: 1 })
            p.sourceComponent = circle
            p.key = 2
            const current = findChild(p, "popCurrent")
            tryVerify(() => current.item && current.item.radius === 10)
            compare(current.scale, 0)
            fuzzyCompare(current.rotation, -72, 0.001)
            tryVerify(() => p.value === 1, 2000)
            compare(current.scale, 1)
        }

        function test_iconViewFallsBackToTheDefaultGlyph() {
            const big = "data:image/png;base64," + "A".repeat(3 * 1024 * 1024)
            for (const text of ["", "data:image/png;base64,bm90IGFuIGltYWdl", big]) {
                const v = createTemporaryObject(iconView, root, { icon: text })
                compare(v.kind, "default")
                const g = findChild(v, "defaultIconGlyph")
                verify(g !== null)
                compare(g.text, "\ue900")
            }
        }

        function test_crossSlideMadeOnSecondShowsItAtOnceAndReversesMidway() {
            const shownAtOnce = createTemporaryObject(slider, root, { showSecond: true })
            compare(shownAtOnce.t, 1)
            compare(findChild(shownAtOnce, "crossSlideSecond").opacity, 1)
            const s = createTemporaryObject(slider, root)
            compare(s.t, 0)
            s.showSecond = true
            tryVerify(() => s.t > 0 && s.t < 1, 2000)
            // Every value after the turn lies between where it turned and 0, falling: it runs back from there,
            // neither restarting from the end nor jumping (a loaded machine may show few frames on the way).
            const seen = []
            const record = function () { seen.push(s.t) }
            s.tChanged.connect(record)
            const at = s.t
            s.showSecond = false
            verify(at > 0 && at < 1)
            tryVerify(() => s.t === 0, 2000)
            s.tChanged.disconnect(record)
            verify(seen.length > 0)
            for (let i = 0; i < seen.length; ++i)
                verify(seen[i] <= (i === 0 ? at : seen[i - 1]), "ran back from " + at + " through " + seen.join(", "))
        }

        function test_backGuardLeavesOnlyOnTrue() {
            const g = createTemporaryObject(guard, root, { willPop: function () { return false } })
            g.tryLeave()
            wait(10)
            compare(g.leaves, 0)
            g.willPop = function () { return Promise.resolve(true) }
            g.tryLeave()
            tryCompare(g, "leaves", 1)
            // Closed by other means before the answer: nothing more.
            g._gone = true
            g.tryLeave()
            wait(10)
            compare(g.leaves, 1)
        }

        function test_framedDialogKeepsTheKitLimits() {
            const d = createTemporaryObject(framedDialog, root)
            verify(d.width <= 360)
            verify(d.height <= 500)
            verify(findChild(d, "appDialogFrame") !== null)
            verify(!findChild(d, "dialogPanel").visible)
        }
    }
}
