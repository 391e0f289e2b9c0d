// The group editor sheet as the user drives it: closing unchanged, a text field typed and emptied against a number
// field, an empty name, a refused duplicate, back and a tap beside the panel over a picker, and Delete.
import QtQuick
import QtQuick.Controls
import QtTest
import Tarvolen.Editors.ProxyGroups

Item {
    id: root
    width: 800
    height: 700

    Component {
        id: sheetComponent
        ProxyGroupEditorSheet { anchors.fill: parent }
    }

    TestCase {
        id: test
        name: "ProxyGroupEditor"
        when: windowShown

        property var sheet: null
        SignalSpy { id: closes; signalName: "closeRequested" }

        function open(index, names) {
            fixture.reset(names)
            tryVerify(() => fixture.count() === names.length, 5000)
            const editor = fixture.editor(index)
            sheet = createTemporaryObject(sheetComponent, root, { editor: editor })
            closes.clear()
            closes.target = editor
            // The snapshot is taken after the first frame.
            wait(50)
            return editor
        }
        // The form's rows are made by its list as it lays out, which a loaded machine can leave past the first frame.
        function find(name) {
            tryVerify(() => findChild(sheet, name) !== null, 5000, name + " was never made")
            return findChild(sheet, name)
        }
        function type(field, keys) {
            mouseClick(field)
            for (const k of keys) keyClick(k)
        }

        function test_unchangedClosesAtOnce() {
            const editor = open(0, ["A"])
            sheet.back()
            tryCompare(closes, "count", 1)
            compare(fixture.asked, [])
        }

        function test_textTypedAndEmptiedAsksANumberFieldDoesNot() {
            const editor = open(0, ["A"])
            const number = find("field_testInterval")
            verify(number)
            type(number, [Qt.Key_5, Qt.Key_Backspace])
            sheet.outsideTap()
            tryCompare(closes, "count", 1)
            compare(fixture.asked, [])

            const editor2 = open(0, ["A"])
            const text = find("field_proxyFilter")
            type(text, [Qt.Key_X, Qt.Key_Backspace])
            fixture.answer = false
            sheet.back()
            tryCompare(closes, "count", 1)
            compare(fixture.asked, ["Data changes detected, do you want to save?"])
            compare(fixture.sql("select ifnull(filter, '-') from proxy_groups"), "-")
        }

        function test_emptyNameKeepsTheSheetOpen() {
            const editor = open(-1, ["A"])
            editor.saveAndClose()
            tryCompare(fixture.asked, "length", 1)
            compare(fixture.asked[0], "Proxy group name cannot be empty")
            wait(50)
            compare(closes.count, 0)
        }

        function test_aDuplicateSavedTwiceIsRefusedEachTime() {
            const editor = open(-1, ["a"])
            type(find("field_name"), [Qt.Key_A])
            keyClick(Qt.Key_Return)
            tryCompare(fixture.asked, "length", 1)
            editor.saveAndClose()
            tryCompare(fixture.asked, "length", 2)
            compare(fixture.asked, ["Proxy group name is duplicate", "Proxy group name is duplicate"])
            compare(closes.count, 0)
            compare(editor.title, "Add proxy group")
            keyClick(Qt.Key_B)
            editor.saveAndClose()
            tryCompare(closes, "count", 1)
            compare(fixture.sql("select name from proxy_groups order by name"), "a\nab")
        }

        function test_backOverAPickerClosesOnlyItAndAnOutsideTapAsksFirst() {
            const editor = open(0, ["A"])
            const form = find("proxyGroupEditorPage")
            form.openPicker(ProxyGroupMembersState.EditProxies)
            compare(sheet.navigator.depth, 2)
            sheet.back()
            compare(sheet.navigator.depth, 1)
            compare(closes.count, 0)
            form.openPicker(ProxyGroupMembersState.EditProxies)
            fixture.answer = false
            sheet.outsideTap()
            tryCompare(fixture.asked, "length", 1)
            compare(fixture.asked[0], "Are you sure you want to exit the current window?")
            compare(sheet.navigator.depth, 2)
            fixture.answer = true
            mouseClick(root, 10, 10)  // beside the panel
            tryCompare(closes, "count", 1)
        }

        function test_deleteRemovesTheStoredName() {
            const editor = open(0, ["a", "c"])
            const name = find("field_name")
            mouseClick(name)
            name.selectAll()
            keyClick(Qt.Key_C)
            compare(name.text, "c")
            editor.deleteGroup()
            tryCompare(closes, "count", 1)
            compare(fixture.asked, ["Are you sure you want to delete the current proxy group?"])
            compare(fixture.sql("select name from proxy_groups"), "c")
        }
    }
}
