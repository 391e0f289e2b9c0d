import QtQuick
import QtQuick.Controls
import QtTest
import Tarvolen.UiKit

Item {
    id: root
    width: 800
    height: 700
    Component.onCompleted: AppDialogs.setRootNavigator(root)

    Component {
        id: frameWith
        CommonDialog {
            property real bodyHeight: 50
            title: "Frame"
            Rectangle { objectName: "frameContent"; width: parent.width; height: bodyHeight; color: "grey" }
        }
    }
    Component { id: button; Button { property real w: 150; implicitWidth: w; text: "b" } }

    TestCase {
        id: test
        name: "Dialogs"
        when: windowShown
        property var answer: undefined

        function init() { root.Window.window.height = 700; answer = undefined }
        function cleanup() {
            const d = openDialog()
            if (d) keyClick(Qt.Key_Escape)
            tryVerify(() => openDialog() === null)
        }
        // The visible dialog over the overlay, found by its name among visual children.
        function find(item, names) {
            if (!item || !item.visible) return null
            if (names.indexOf(item.objectName) >= 0) return item
            for (let i = 0; i < item.children.length; ++i) {
                const f = find(item.children[i], names)
                if (f) return f
            }
            return null
        }
        function openDialog() {
            return find(root.Overlay.overlay, ["textInputDialog", "keyValueDialog", "colorPaletteDialog",
                                               "confirmDialog", "hotkeyRecorderDialog"])
        }
        function show(view, props) {
            AppDialogs.showDialog(view, props, (has, r) => test.answer = { has: has, value: r })
            tryVerify(() => openDialog() !== null)
            const d = openDialog()
            waitForRendering(d)
            wait(200)
            return d
        }
        function click(d, name) {
            const b = findChild(d, name)
            verify(b, name)
            verify(b.visible, name)
            mouseClick(b)
        }

        function test_frameLimitsFollowTheView_data() {
            return [{ tag: "700", view: 700, limit: 500 }, { tag: "400", view: 400, limit: 360 },
                    { tag: "180", view: 180, limit: 160 }]
        }
        function test_frameLimitsFollowTheView(data) {
            const f = createTemporaryObject(frameWith, root, { bodyHeight: 2000 })
            root.Window.window.height = data.view
            tryCompare(f, "maxHeight", data.limit)
            compare(f.implicitHeight, data.limit)
            compare(f.implicitWidth, 360)
        }
        function test_resizeChangesTheLimitAtOnce() {
            const f = createTemporaryObject(frameWith, root, { bodyHeight: 2000 })
            compare(f.maxHeight, 500)
            root.Window.window.height = 400
            tryCompare(f, "maxHeight", 360, 100)
        }
        function test_noActionsMeansNoButtonRowAndNoGap() {
            for (const actions of [undefined, []]) {
                const f = createTemporaryObject(frameWith, root, { bodyHeight: 50 })
                if (actions !== undefined) f.actions = actions
                f.width = f.implicitWidth
                const title = findChild(f, "dialogTitle")
                compare(findChild(f, "dialogActions").visible, false)
                compare(f.implicitHeight, 20 + title.height + 14 + 50 + 16)
            }
        }
        function test_buttonsWrapRightAligned() {
            const f = createTemporaryObject(frameWith, root, { bodyHeight: 50 })
            const a = button.createObject(f), b = button.createObject(f), c = button.createObject(f)
            f.actions = [a, b, c]
            f.width = f.implicitWidth
            f.height = f.implicitHeight
            const area = findChild(f, "dialogActions")
            tryVerify(() => c.y > a.y)
            compare(a.y, b.y)
            compare(c.y, a.y + a.height + 8)
            compare(b.x + b.width, area.width)
            compare(c.x + c.width, area.width)
            compare(b.x - (a.x + a.width), 8)
            // Order kept left to right.
            verify(a.x < b.x)
        }
        function test_tallContentScrollsBetweenTitleAndButtons() {
            const f = createTemporaryObject(frameWith, root, { bodyHeight: 1500 })
            const ok = button.createObject(f)
            f.actions = [ok]
            f.width = f.implicitWidth
            f.height = f.implicitHeight
            compare(f.height, 500)
            const scroll = findChild(f, "dialogScroll")
            verify(scroll.height < 1500)
            verify(scroll.contentHeight >= 1500)
            tryVerify(() => ok.parent === findChild(f, "dialogActions") && ok.height > 0)
            verify(ok.mapToItem(f, 0, 0).y + ok.height <= f.height - 16 + 0.5)
            verify(scroll.y + scroll.height <= ok.mapToItem(f, 0, 0).y - 16 + 0.5)
            verify(findChild(f, "dialogTitle").y >= 20)
            scroll.contentY = 500
            compare(findChild(f, "dialogTitle").y, 20)
        }

        function test_cancelWhenResetEqualsValue() {
            const d = show("TextInputDialog", { title: "Port", value: "7890", resetValue: "7890" })
            compare(findChild(d, "resetButton"), null)
            click(d, "cancelButton")
            tryVerify(() => answer !== undefined)
            compare(answer.has, false)
        }
        function test_resetReturnsResetValueEvenWithInvalidText() {
            const d = show("TextInputDialog", { title: "Port", value: "1234", resetValue: "7890",
                                                validator: t => /^[0-9]+$/.test(t) ? null : "digits only" })
            d.field.forceActiveFocus()
            keyClick(Qt.Key_End)
            keyClick("x")
            click(d, "submitButton")
            wait(50)
            compare(answer, undefined)
            compare(d.form.errorText, "digits only")
            click(d, "resetButton")
            tryVerify(() => answer !== undefined)
            compare(answer.has, true)
            compare(answer.value, "7890")
        }
        function test_submitOfAnAcceptedEmptyFieldGivesEmptyText() {
            const d = show("TextInputDialog", { title: "Hint", value: "abc", validator: t => null })
            d.field.forceActiveFocus()
            keyClick(Qt.Key_A, Qt.ControlModifier)
            keyClick(Qt.Key_Backspace)
            compare(d.field.text, "")
            keyClick(Qt.Key_Return)
            tryVerify(() => answer !== undefined)
            compare(answer.has, true)
            compare(answer.value, "")
        }
        function test_pastePastMaxLengthIsCut() {
            const d = show("TextInputDialog", { title: "SSID", value: "ab", maxLength: 6 })
            testClipboard.setText("0123456789")
            d.field.forceActiveFocus()
            keyClick(Qt.Key_End)
            keyClick(Qt.Key_V, Qt.ControlModifier)
            compare(d.field.text, "ab0123")
            compare(findChild(d, "dialogCounter").text, "6/6")
            click(d, "submitButton")
            tryVerify(() => answer !== undefined)
            compare(answer.value, "ab0123")
        }
        function test_emptyKeyIsRefusedWithTheWordKey() {
            const d = show("KeyValueDialog", { title: "Add", keyField: { label: "Header name", value: "" },
                                               valueField: { label: "Header value", value: "v" } })
            compare(findChild(d, "cancelButton"), null)
            click(d, "confirmButton")
            wait(50)
            compare(answer, undefined)
            compare(d.form.keyError, "Key cannot be empty")
            compare(findChild(findChild(d, "keyBox"), "dialogError").text, "Key cannot be empty")
        }
        function test_oneFieldGivesTextTwoAPairTheBarrierNone() {
            let d = show("KeyValueDialog", { title: "Edit", valueField: { label: "Value", value: "one" } })
            compare(findChild(d, "keyBox").visible, false)
            click(d, "confirmButton")
            tryVerify(() => answer !== undefined)
            compare(answer.value, "one")
            tryVerify(() => openDialog() === null)

            answer = undefined
            d = show("KeyValueDialog", { title: "Edit", keyField: { label: "Key", value: "k" },
                                         valueField: { label: "Value", value: "v" } })
            click(d, "confirmButton")
            tryVerify(() => answer !== undefined)
            compare(answer.value, ["k", "v"])
            tryVerify(() => openDialog() === null)

            answer = undefined
            d = show("KeyValueDialog", { title: "Edit", valueField: { label: "Value", value: "x" } })
            mouseClick(root, 5, 5)
            tryVerify(() => answer !== undefined)
            compare(answer.has, false)
        }
        function test_untouchedPaletteGivesMidGrey() {
            const d = show("ColorPaletteDialog", {})
            click(d, "confirmButton")
            tryVerify(() => answer !== undefined)
            compare(answer.value, 0xFF919191)
        }
        function test_movingToneKeepsHueAndChroma() {
            const d = show("ColorPaletteDialog", {})
            const picker = findChild(d, "palettePicker")
            picker.hct.hue = 200
            picker.hct.chroma = 8
            mouseClick(findChild(picker, "tone80"))
            compare(picker.hct.tone, 80)
            compare(picker.hct.hue, 200)
            compare(picker.hct.chroma, 8)
            verify(findChild(findChild(picker, "tone80"), "toneRing").visible)
            verify(!findChild(findChild(picker, "tone70"), "toneRing").visible)
            compare(findChild(picker, "previewSwatch").color, picker.hct.hctColor(200, 8, 80))
        }
        function test_confirmDialogAnswersTrueOnlyForConfirm() {
            AppDialogs.showConfirm("Delete?", (has, r) => test.answer = { has: has, value: r })
            tryVerify(() => openDialog() !== null)
            let d = openDialog()
            compare(d.title, "tip")
            click(d, "cancelButton")
            tryVerify(() => answer !== undefined)
            compare(answer.value, false)
            tryVerify(() => openDialog() === null)
            answer = undefined
            AppDialogs.showConfirm("Delete?", (has, r) => test.answer = { has: has, value: r })
            tryVerify(() => openDialog() !== null)
            wait(200)
            click(openDialog(), "confirmButton")
            tryVerify(() => answer !== undefined)
            compare(answer.value, true)
        }
        function test_hotkeyRecorderAsksForKeysAndTakesTheFocus() {
            const d = show("HotkeyRecorderDialog", { actionName: "view" })
            compare(d.title, "Show/Hide")
            compare(findChild(d, "hotkeyRecorderHint").text, "Please press the keyboard.")
            verify(findChild(d, "hotkeyRecorderKeys").activeFocus)
            verify(!findChild(d, "hotkeyRecorderCaps").visible)
            click(d, "removeButton")
            tryVerify(() => answer !== undefined)
            compare(answer.value, true)
        }
    }
}
