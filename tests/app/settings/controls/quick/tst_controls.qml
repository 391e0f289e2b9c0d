import QtQuick
import QtQuick.Controls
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
        id: actionMenu
        Rectangle {
            width: 300
            height: 200
            color: "#ffffff"
            property alias menu: theMenu
            ActionMenu {
                id: theMenu
                x: 20
                y: 20
                items: [{ label: "Edit", onPressed: function () {} }, { label: "Delete", onPressed: function () {} }]
            }
        }
    }
    Component {
        id: frame
        AppDialogFrame { width: 200; height: 100 }
    }
    Component {
        id: containerContent
        Rectangle { objectName: "grownContent"; color: "#123456" }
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


    Component {
        id: chip
        PopupActionItem { label: "Edit"; avatar: ControlsLogic.checkIconGlyph; property int taps: 0; pressHandler: function () { taps++ } }
    }
    Component {
        id: checkCard
        CheckCard {
            width: 300
            title: "Script"
            property var log: []
            tapHandler: function () { log.push("tap") }
            checkHandler: function (v) { log.push(v) }
        }
    }
    Component {
        id: selectable
        SelectableListEntry {
            width: 300
            title: "rule"
            position: "startAndEnd"
            property var log: []
            toggleHandler: function (v) { log.push(v) }
            openHandler: function () { log.push("open") }
        }
    }
    Component {
        id: fadeSwitcher
        FadeSwitcher { width: 40; height: 40 }
    }
    Component {
        id: scaffoldHolder
        Item {
            property QtObject scaffold: QtObject { property bool fabVisible: true }
            property alias button: fab
            width: 300
            height: 100
            ExtendedActionButton { id: fab; glyph: ControlsLogic.defaultIconGlyph; label: "Test delay" }
        }
    }
    Component {
        id: lonelyFab
        ExtendedActionButton { label: "Add" }
    }
    Component {
        id: optionCards
        Column {
            property alias plain: plainChoice
            property alias iconic: iconChoice
            OptionCard { id: plainChoice; width: 160; label: "List"; selected: true; tapHandler: function () {} }
            IconOptionCard { id: iconChoice; width: 100; label: "A rather long label"; icon: ControlsLogic.defaultIconGlyph
                             tapHandler: function () {} }
        }
    }
    Component {
        id: actionCard
        ActionCard { width: 300; label: "Open logs"; property int taps: 0; tapHandler: function () { taps++ } }
    }
    Component {
        id: sectionTitle
        ListSectionTitle { width: 300; title: "Rules" }
    }
    Component {
        id: floating
        BodyWithFloatingButton {
            width: 300
            height: 200
            button: Component { FloatingButtonMargin { Rectangle { objectName: "fab"; width: 56; height: 56 } } }
            Rectangle { width: 600; height: 600; color: "#123456" }
        }
    }
    Component {
        id: scrolled
        Flickable {
            width: 100
            height: 100
            contentHeight: 1000
            ScrollBar.vertical: AppScrollbar { objectName: "bar" }
        }
    }
    Component {
        id: iconFile
        CachedIconFile {
            width: 48
            height: 48
            errorComponent: Component { Rectangle { objectName: "iconFileError"; color: "red" } }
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

        function test_chipsReactWhereTheirKindSays() {
            // [kind, where to tap, taps expected]
            const cases = [["action", "chipLabel", 1], ["delete", "chipLabel", 0], ["delete", "chipDeleteButton", 1]]
            for (const [kind, target, taps] of cases) {
                const c = createTemporaryObject(chip, root, { kind: kind })
                verify(findChild(c, "chipDeleteButton").visible === (kind === "delete"))
                const t = findChild(c, target)
                mouseClick(t, t.width / 2, t.height / 2)
                compare(c.taps, taps, kind + " tapped on " + target)
            }
        }

        function test_checkCardTapAndBoxReportApart() {
            const c = createTemporaryObject(checkCard, root, { selected: true })
            verify(c.height >= ControlsLogic.bodyMediumHeight + 32 + 8)
            mouseClick(c, 40, c.height / 2)
            const box = findChild(c, "roundCheckBox")
            compare(box.width, 24)
            verify(findChild(box, "roundCheckMark").visible)
            mouseClick(box, 12, 12)
            compare(c.log, ["tap", false])
            // The box shows the owner's value, not its own tap.
            verify(box.value)
        }

        function test_selectableEntryTogglesInSelectionMode() {
            const e = createTemporaryObject(selectable, root)
            mouseClick(e, 40, e.height / 2)
            e.selectionMode = true
            mouseClick(e, 40, e.height / 2)
            e.selected = true
            mouseClick(e, 40, e.height / 2)
            const box = findChild(e, "selectableCheck")
            mouseClick(box, box.width / 2, box.height / 2)
            compare(e.log, ["open", true, false, false])
            // The box sits at the row's right edge: no inset there.
            fuzzyCompare(box.mapToItem(e, box.width, 0).x, e.width, 0.5)
        }

        function test_fadeSwitcherFadesOnlyForAnotherContent() {
            const f = createTemporaryObject(fadeSwitcher, root, { sourceComponent: square, key: 1 })
            tryVerify(() => f.item !== null)
            f.key = 1
            f.sourceComponent = square
            wait(0)
            verify(!f.running)
            f.sourceComponent = circle
            f.key = 2
            tryVerify(() => f.running)
            const leaving = findChild(f, "fadeSwitcherLeaving")
            const current = findChild(f, "fadeSwitcherCurrent")
            verify(leaving.item !== null && leaving.item.radius === 0)
            compare(current.item.radius, 10)
            // The new content lies on top, both centred.
            let at = {}
            for (let i = 0; i < f.children.length; ++i) at[f.children[i].objectName] = i
            verify(at.fadeSwitcherCurrent > at.fadeSwitcherLeaving)
            compare(current.x, (f.width - current.width) / 2)
            tryVerify(() => !f.running, 2000)
            compare(leaving.item, null)
            compare(current.opacity, 1)
        }

        function test_extendedButtonFoldsWithItsScaffold() {
            const alone = createTemporaryObject(lonelyFab, root)
            verify(alone.extended)
            const h = createTemporaryObject(scaffoldHolder, root)
            const box = findChild(h.button, "extendedButtonLabelBox")
            const label = findChild(h.button, "extendedButtonLabel")
            verify(h.button.extended)
            tryVerify(() => box.width > 0 && label.opacity === 1)
            const wide = h.button.width
            h.scaffold.fabVisible = false
            verify(!h.button.extended)
            tryVerify(() => box.width === 0 && Math.abs(label.opacity - 0.4) < 0.001, 2000)
            verify(h.button.width < wide)
            h.scaffold.fabVisible = true
            tryVerify(() => h.button.width === wide, 2000)
        }

        function test_optionCardsShowTheChoiceAndShrink() {
            const col = createTemporaryObject(optionCards, root)
            const surface = findChild(col.plain, "cardSurface")
            verify(same(surface.color, Qt.color("#0000ff")), "selected background " + surface.color)
            verify(same(surface.border.color, Qt.color("#ff0000")))
            const label = findChild(col.iconic, "iconOptionLabel")
            const glyph = findChild(col.iconic, "iconOptionGlyph")
            verify(label.width < label.implicitWidth, "the label gives way")
            verify(label.width + glyph.width + 8 <= col.iconic.width - 24 + 0.5, "" + label.width + " " + glyph.width)
        }

        function test_actionCardTapsAndKeepsItsMargins() {
            const a = createTemporaryObject(actionCard, root)
            const c = findChild(a, "commonCard")
            compare(c.x, 16)
            compare(c.y, 4)
            compare(c.width, a.width - 32)
            compare(findChild(a, "actionCardIcon").text, "\ue901")
            mouseClick(a, 100, a.height / 2)
            compare(a.taps, 1)
            mouseClick(a, 8, a.height / 2)
            compare(a.taps, 1)
        }

        function test_listSectionTitleSubtitleAndActions() {
            const t = createTemporaryObject(sectionTitle, root)
            verify(!findChild(t, "listSectionSubtitle").visible)
            const plainHeight = t.implicitHeight
            t.subtitle = "From the profile"
            tryVerify(() => t.implicitHeight > plainHeight)
            const act = Qt.createQmlObject("import QtQuick; Item { width: 40; height: 24 }", t)
            t.actions = [act]
            const title = findChild(t, "listSectionTitleText")
            // The row lays its actions out before the next frame.
            tryVerify(() => Math.abs(act.mapToItem(t, act.width, 0).x - (t.width - 8)) < 0.5)
            const titleEnd = title.mapToItem(t, title.width, 0).x
            fuzzyCompare(act.mapToItem(t, 0, 0).x - titleEnd, 36, 0.5)
            compare(title.mapToItem(t, 0, 0).y, 24)
        }

        function test_floatingButtonSitsInTheCornerOverAClippedBody() {
            const b = createTemporaryObject(floating, root)
            const fab = findChild(b, "fab")
            const corner = fab.mapToItem(b, fab.width, fab.height)
            compare(corner.x, b.width - 16)
            compare(corner.y, b.height - 16)
            verify(findChild(b, "floatingButtonBody").clip)
        }

        function test_appScrollbarIsSixThickAndRound() {
            const f = createTemporaryObject(scrolled, root)
            const bar = f.ScrollBar.vertical
            compare(bar.width, 6)
            compare(findChild(bar, "appScrollbarThumb").radius, 6)
            f.contentY = 400
            verify(bar.position > 0.3)
        }

        function test_cachedIconFileDrawsOrShowsItsError() {
            // [file, as SVG, drawn]
            const cases = [[":/assets/images/empty/log.svg", true, true],
                           [":/qt/qml/Tarvolen/Controls/CommonCard.qml", false, false],
                           [":/qt/qml/Tarvolen/Controls/CommonCard.qml", true, false],
                           [":/no/such/icon.png", false, false]]
            for (const [file, svg, drawn] of cases) {
                const f = createTemporaryObject(iconFile, root, { file: file, isSvg: svg })
                compare(f.failed, !drawn, file)
                compare(findChild(f, "iconFileError") !== null, !drawn, file)
                compare(findChild(f, "cachedIconFileImage").visible, drawn, file)
            }
            const none = createTemporaryObject(iconFile, root)
            verify(!none.failed)
        }

        function test_defaultIconIsTheOwnFontsGlyph() {
            verify(ControlsLogic.iconFontLoaded)
            const v = createTemporaryObject(iconView, root, { icon: "", width: 48, height: 48 })
            const g = findChild(v, "defaultIconGlyph")
            g.color = "#000000"
            waitForRendering(v)
            const img = grabImage(v)
            // 48 px of a 24 unit drawing: the frame, the hill inside it, and the empty space between.
            const dark = (x, y) => img.red(x, y) < 100 && img.alpha(x, y) > 150
            verify(dark(6, 24), "frame")
            verify(dark(24, 34), "hill")
            verify(!dark(14, 14), "inside the frame")
        }

        // On the stopped clock: time moves only as the test says.
        function test_crossSlideOnTheVirtualClockRunsBackFromMidway() {
            const s = createTemporaryObject(slider, root)
            animationClock.freeze()
            try {
                s.showSecond = true
                // The animation timer takes a started animation on at the next turn of the event loop.
                wait(0)
                animationClock.advanceBy(125)
                fuzzyCompare(s.t, 0.5, 0.02)
                const first = findChild(s, "crossSlideFirst")
                const second = findChild(s, "crossSlideSecond")
                // The first fades linearly; the second eases out, so it is further in than half.
                fuzzyCompare(first.opacity, 0.5, 0.03)
                verify(second.opacity > 0.6, "second at " + second.opacity)
                s.showSecond = false
                wait(0)
                animationClock.advanceBy(50)
                fuzzyCompare(s.t, 0.3, 0.02)
                animationClock.advanceBy(75)
                compare(s.t, 0)
            } finally {
                animationClock.resume()
            }
        }

        function test_popSwitcherOnTheVirtualClock() {
            const p = createTemporaryObject(popper, root, { sourceComponent: square, key: 1 })
            animationClock.freeze()
            try {
                p.sourceComponent = circle
                p.key = 2
                const current = findChild(p, "popCurrent")
                tryVerify(() => current.item && current.item.radius === 10)
                compare(current.scale, 0)
                fuzzyCompare(current.rotation, -72, 0.001)
                // The incoming curve overshoots: past its size before it settles.
                // The pop may start an event later than the swap on a loaded machine: from its first step on.
                tryVerify(() => { animationClock.advanceBy(10); return current.scale > 0 }, 5000, "the pop starts")
                let most = current.scale
                for (let t = 10; t < 300; t += 10) {
                    animationClock.advanceBy(10)
                    most = Math.max(most, current.scale)
                }
                verify(most > 1, "largest scale " + most)
                animationClock.advanceBy(10)
                compare(p.value, 1)
                compare(current.scale, 1)
                compare(current.rotation, 0)
            } finally {
                animationClock.resume()
            }
        }

        function test_fadeSwitcherOnTheVirtualClock() {
            const f = createTemporaryObject(fadeSwitcher, root, { sourceComponent: square, key: 1 })
            tryVerify(() => f.item !== null)
            animationClock.freeze()
            try {
                f.sourceComponent = circle
                f.key = 2
                tryVerify(() => f.running)
                const leaving = findChild(f, "fadeSwitcherLeaving")
                const current = findChild(f, "fadeSwitcherCurrent")
                // The fade may start an event later than the swap on a loaded machine: from its first step on.
                tryVerify(() => { animationClock.advanceBy(10); return current.opacity > 0 }, 5000, "the fade starts")
                animationClock.advanceBy(140)
                // Half-way: the incoming ease-out is past half, the outgoing ease-in has lost less than half.
                verify(current.opacity > 0.5 && current.opacity < 1, "in " + current.opacity)
                verify(leaving.opacity > 0.5 && leaving.opacity < 1, "out " + leaving.opacity)
                animationClock.advanceBy(160)
                verify(!f.running)
                compare(leaving.item, null)
            } finally {
                animationClock.resume()
            }
        }

        function test_actionMenuIsASurfaceContainerCardWithItsShadow() {
            Theme.colors = Object.assign({}, root.scheme, { surfaceContainer: "#336699", shadow: "#000000" })
            try {
                const holder = createTemporaryObject(actionMenu, root)
                const menu = holder.menu
                waitForRendering(holder)
                verify(same(menu.color, Qt.color("#336699")), "panel " + menu.color)
                compare(menu.radius, 14)
                const shadow = findChild(menu, "actionMenuShadow")
                verify(shadow.visible)
                compare(shadow.blur, 24)
                compare(shadow.offsetY, 6)
                // Drawn: the panel's own colour inside, and the page darkened just below the panel only.
                const img = grabImage(holder)
                const inside = img.pixel(20 + menu.width - 6, 20 + menu.height / 2)
                verify(same(inside, Qt.color("#336699")), "inside " + inside)
                const below = img.pixel(20 + menu.width / 2, 20 + menu.height + 4)
                const far = img.pixel(20 + menu.width / 2, 20 + menu.height + 60)
                verify(below.r < far.r - 0.02, "below " + below + " far " + far)
                // A scheme without the role: the surface colour.
                Theme.colors = root.scheme
                verify(same(menu.color, Qt.color("#ffffff")), "fallback " + menu.color)
            } finally {
                Theme.colors = root.scheme
            }
        }

        function test_frameGradientRunsCornerToCornerAndKeepsTheTint() {
            const f = createTemporaryObject(frame, root, { tint: "#80336699" })
            const surface = findChild(f, "frameSurface")
            compare(surface.start, Qt.point(0, 0))
            compare(surface.end, Qt.point(200, 100))
            const stops = surface.gradient.stops
            compare(stops.length, 4)
            compare(stops[1].position, 0.18)
            compare(stops[2].position, 0.78)
            verify(Qt.colorEqual(stops[1].color, "#80336699") && Qt.colorEqual(stops[2].color, "#80336699"),
                   "tint stops " + stops[1].color + " " + stops[2].color)
            // No shadow and nothing blurred unless asked and given a backdrop.
            verify(!findChild(f, "frameShadow").visible)
            verify(!findChild(f, "frameBlur").visible)
            f.shadow = true
            f.backdrop = root
            verify(findChild(f, "frameShadow").visible)
            verify(findChild(f, "frameBlur").visible)
        }

        // The narrow layout's open container on the stopped clock: it grows out of the row to the whole window,
        // the content fading in, and closes back into the row with the content's result.
        function test_containerGrowsFromTheRowAndShrinksBackWithTheResult() {
            AppDialogs.setRootNavigator(root)
            let got
            animationClock.freeze()
            try {
                AppDialogs.showContainer(containerContent, {}, Qt.rect(10, 300, 200, 50),
                                         (hasResult, value) => got = [hasResult, value])
                let box = null
                tryVerify(() => (box = findOverlay("containerBox")) !== null)
                const content = findOverlay("containerContent")
                tryVerify(() => { animationClock.advanceBy(10); return box.width > 200 }, 5000, "the growth starts")
                animationClock.advanceBy(130)
                verify(box.width > 200 && box.width < root.width, "half-way width " + box.width)
                verify(box.y > 0 && box.y < 300, "half-way top " + box.y)
                verify(content.opacity > 0.2 && content.opacity < 0.8, "half-way content " + content.opacity)
                animationClock.advanceBy(200)
                fuzzyCompare(box.x, 0, 0.01)
                fuzzyCompare(box.y, 0, 0.01)
                fuzzyCompare(box.width, root.Window.width, 0.01)
                fuzzyCompare(box.height, root.Window.height, 0.01)
                compare(content.opacity, 1)
                compare(findChild(content, "grownContent").width, root.Window.width)
                AppDialogs.closeSheet(findChild(content, "grownContent"), "picked")
                compare(got, [true, "picked"])
                tryVerify(() => { animationClock.advanceBy(10); return box.width < root.Window.width - 1 }, 5000,
                          "the shrink starts")
                animationClock.advanceBy(400)
                tryVerify(() => findOverlay("containerBox") === null)
            } finally {
                animationClock.resume()
            }
        }
        function findOverlay(name) {
            const walk = (item) => {
                if (!item || !item.visible) return null
                if (item.objectName === name) return item
                for (let i = 0; i < item.children.length; ++i) {
                    const hit = walk(item.children[i])
                    if (hit) return hit
                }
                return null
            }
            return walk(root.Window.contentItem)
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
