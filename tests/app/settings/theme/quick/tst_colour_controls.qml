import QtQuick
import QtQuick.Controls
import QtTest
import Tarvolen.UiKit
import Tarvolen.Settings.Theme

Item {
    id: root
    width: 1100
    height: 900

    Component { id: palette; TonePalette { hue: 120; chroma: 40 } }
    Component { id: chromaSlider; ChromaSlider { width: 300; hue: 200; chroma: 200 } }
    Component { id: hueSlider; HueSlider { width: 300; hue: 90 } }
    Component { id: rolePreview; ColorRolePreview {} }
    Component { id: swatch; ColorSchemeSwatch {} }
    Component { id: seedPreview; SeedSchemePreview {} }
    Component { id: colourValue; ColorValue {} }
    Component { id: picker; HctColorPicker { width: 400 } }
    Component { id: track; HctTrack { width: 300; height: 48 } }

    SignalSpy { id: tapped; signalName: "toneTapped" }
    SignalSpy { id: moved; signalName: "chromaMoved" }

    TestCase {
        name: "ColourControls"
        when: windowShown

        function sameColour(actual, expected, what) {
            verify(Qt.colorEqual(actual, expected), what + ": " + actual + ", expected " + expected)
        }
        function ringed(p) {
            const out = []
            for (let t = 0; t <= 100; t += 10)
                if (findChild(findChild(p, "tone" + t), "toneRing").visible) out.push(String(t))
            return out
        }

        function test_tonePaletteColumns_data() {
            return [{ tag: "below 40", width: 30, columns: 1 }, { tag: "1000", width: 1000, columns: 11 }]
        }
        function test_tonePaletteColumns(data) {
            const p = createTemporaryObject(palette, root, { width: data.width })
            compare(p.columns, data.columns)
            const first = findChild(p, "tone0")
            if (data.columns === 1) {
                compare(first.width, data.width)
                verify(findChild(p, "tone10").y > first.y)
            } else {
                compare(findChild(p, "tone100").y, first.y)
                fuzzyCompare(first.width, (1000 - 80) / 11, 1e-9)
            }
        }

        // The ring sits on the cell the tone rounds to (halves away from zero), none off a multiple of 10.
        function test_toneSelection_data() {
            return [{ tag: "49.5", tone: 49.5, ringed: ["50"] }, { tag: "45", tone: 45, ringed: [] },
                    { tag: "0", tone: 0, ringed: ["0"] }, { tag: "99.5", tone: 99.5, ringed: ["100"] },
                    { tag: "109.6", tone: 109.6, ringed: [] }, { tag: "NaN", tone: NaN, ringed: [] }]
        }
        function test_toneSelection(data) {
            const p = createTemporaryObject(palette, root, { width: 500, tone: data.tone })
            compare(ringed(p), data.ringed)
        }

        function test_toneCellsAndTheirLabels() {
            const p = createTemporaryObject(palette, root, { width: 1000 })
            sameColour(findChild(findChild(p, "tone0"), "toneLabel").color, "white", "label on tone 0")
            sameColour(findChild(findChild(p, "tone60"), "toneLabel").color, "black", "label on tone 60")
            sameColour(findChild(p, "tone60").color, colours.hct(120, 40, 60), "cell 60")
            tapped.clear()
            tapped.target = p
            mouseClick(findChild(p, "tone70"))
            compare(tapped.count, 1)
            compare(tapped.signalArguments[0][0], 70)
        }

        function test_chromaSliderHoldsTo150AndItsThumbTheAskedColour() {
            const s = createTemporaryObject(chromaSlider, root)
            const thumb = findChild(s, "chromaThumb")
            compare(s.value, 150)
            compare(thumb.x + thumb.width, s.width)
            sameColour(thumb.color, colours.hct(200, 200, 80), "thumb")
            // Drags report what the slider holds, 0 to 150, even past either end.
            moved.clear()
            moved.target = s
            mousePress(s, 150, 24)
            for (const dx of [20, 60, 400, -200, -600])
                mouseMove(s, 150 + dx, 24, -1, Qt.LeftButton)
            mouseRelease(s, -450, 24)
            verify(moved.count > 0)
            let top = false, bottom = false
            for (const args of moved.signalArguments) {
                verify(args[0] >= 0 && args[0] <= 150, "moved to " + args[0])
                top = top || args[0] === 150
                bottom = bottom || args[0] === 0
            }
            verify(top && bottom)
        }

        function test_hueSliderThumb() {
            const s = createTemporaryObject(hueSlider, root)
            sameColour(findChild(s, "hueThumb").color, colours.hct(90, 100, 80), "hue thumb")
            compare(s.to, 360)
        }

        function test_rolePreviewFallsBackAndStacksWhenNarrow() {
            const p = createTemporaryObject(rolePreview, root, {
                width: 100,
                colors: { primary: "#ff0000", onPrimary: "#ffffff", secondary: "#00ff00", onSecondary: "#000000",
                          error: "#0000ff", onError: "#ffffff", surface: "#eeeeee", onSurface: "#111111" }
            })
            compare(p.columns, 1)
            const tertiary = findChild(p, "roleTile_Tertiary")
            sameColour(tertiary.color, "#00ff00", "tertiary without one")
            sameColour(findChild(tertiary, "roleLabel").color, "#000000", "its label")
            sameColour(findChild(p, "roleTile_PrimaryCont.").color, "#ff0000", "primary container")
            sameColour(findChild(p, "roleTile_TertiaryCont.").color, "#00ff00", "tertiary container")
            const surface = findChild(p, "roleTile_Surface")
            compare(surface.x, 0)
            compare(surface.y, 4 * (44 + 8))
            compare(surface.width, 100)
        }

        function test_swatchWithoutSeedCarriesTheColorizeIcon() {
            const plain = createTemporaryObject(swatch, root)
            const seeded = createTemporaryObject(swatch, root, { seedColor: 0xFFC05C9A })
            verify(findChild(plain, "colorizeIcon").visible)
            verify(!findChild(seeded, "colorizeIcon").visible)
        }

        // The user's own colour never leaks into a preview: no seed is the accent's scheme.
        function test_seedPreviewIgnoresTheUsersColour() {
            colours.setUserPrimary(0xFF00AA00)
            const plain = createTemporaryObject(seedPreview, root)
            const seeded = createTemporaryObject(seedPreview, root, { seedColor: 0xFFC05C9A })
            tryVerify(() => plain.colors.primary !== undefined && seeded.colors.primary !== undefined)
            sameColour(plain.colors.primary, colours.seedPrimary(null), "no seed")
            sameColour(seeded.colors.primary, colours.seedPrimary(0xFFC05C9A), "seeded")
        }

        function test_pickerStartsFromItsColour_data() {
            return [{ tag: "black", argb: 0xFF000000, tone: 0 }, { tag: "white", argb: 0xFFFFFFFF, tone: 100 }]
        }
        function test_pickerStartsFromItsColour(data) {
            const value = createTemporaryObject(colourValue, root, { argb: data.argb })
            const p = createTemporaryObject(picker, root, { target: value })
            fuzzyCompare(p.hct.tone, data.tone, 0.01)
        }

        function test_pickerFromGreyAndAHueDragKeepsChromaAndTone() {
            const value = createTemporaryObject(colourValue, root, { argb: 0xFF808080 })
            const p = createTemporaryObject(picker, root, { target: value })
            // sRGB greys sit a little off the CAM16 axis.
            verify(p.hct.chroma < 3, "grey chroma " + p.hct.chroma)
            p.hct.chroma = 40
            p.hct.tone = 55
            const hue = findChild(p, "hueSlider")
            const before = p.hct.hue
            mousePress(hue, 20, 24)
            mouseMove(hue, 120, 24, -1, Qt.LeftButton)
            mouseMove(hue, 250, 24, -1, Qt.LeftButton)
            mouseRelease(hue, 250, 24)
            verify(Math.abs(p.hct.hue - before) > 10, "hue moved from " + before + " to " + p.hct.hue)
            compare(p.hct.chroma, 40)
            compare(p.hct.tone, 55)
            sameColour(value.color, colours.hct(p.hct.hue, 40, 55), "edited colour")
        }

        function test_tracks() {
            const hue = createTemporaryObject(track, root, { kind: "hue" })
            const stops = hue.stops()
            compare(stops.length, 37)
            sameColour(stops[0], stops[36], "the hue track's two ends")
            const at120 = createTemporaryObject(track, root, { kind: "chroma", hue: 120 }).stops()
            const at240 = createTemporaryObject(track, root, { kind: "chroma", hue: 240 }).stops()
            compare(at120.length, 50)
            verify(!Qt.colorEqual(at120[49], at240[49]), "chroma tracks at 120 and 240 end alike")
        }
    }
}
