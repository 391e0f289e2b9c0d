import QtQuick
import QtQuick.Controls
import QtTest
import Tarvolen.State
import Tarvolen.UiKit
import Tarvolen.Settings.Ports

Item {
    id: root
    width: 600
    height: 900

    // Every stored change of the kernel patch, and its five ports.
    property int stores: 0
    ProviderValue { id: patch; name: "patchVexloConfigProvider"; onValueChanged: root.stores++ }
    function stored() {
        const p = patch.value
        return [p.mixedPort, p.port, p.socksPort, p.redirPort, p.tproxyPort]
    }
    function setPorts(list) {
        const names = ["mixedPort", "port", "socksPort", "redirPort", "tproxyPort"]
        for (let i = 0; i < 5; ++i) Notifiers.updateSetting("patchVexloConfigProvider", names[i], list[i])
    }

    Component {
        id: dialogComponent
        PortsDialog {
            width: 360
            height: 500
            property int closes: 0
            onPopRequested: closes++
        }
    }

    TestCase {
        name: "PortsDialog"
        when: windowShown

        function init() {
            // A confirmation of an earlier case is gone, so its barrier takes no press.
            tryVerify(() => shownNamed(root.Overlay.overlay, "confirmDialog") === null)
            wait(100)
            AppDialogs.setRootNavigator(root)
            setPorts([7892, 0, 0, 0, 0])
        }
        function open() {
            const d = createTemporaryObject(dialogComponent, root)
            verify(d)
            waitForRendering(d)
            return d
        }
        function input(d, i) { return findChild(d, "portInput" + i) }
        function field(d, i) { return findChild(d, "portField" + i) }
        function type(d, i, text) {
            const f = input(d, i)
            f.forceActiveFocus()
            f.selectAll()
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_Backspace)
            for (const c of text) keyClick(c)
        }
        function press(d, name) { mouseClick(findChild(d, name)) }
        function shownNamed(item, name) {
            if (!item || !item.visible) return null
            if (item.objectName === name) return item
            for (let i = 0; i < item.children.length; ++i) {
                const f = shownNamed(item.children[i], name)
                if (f) return f
            }
            return null
        }

        function test_opensWithOneFieldHoldingTheStoredMixedPort() {
            const d = open()
            verify(field(d, 0).visible)
            for (let i = 1; i < 5; ++i) verify(!field(d, i).visible)
            compare(input(d, 0).text, "7892")
            compare(field(d, 0).label, "Mixed Port")
        }

        function test_rangeBoundsAndTheirMessages_data() {
            return [
                { tag: "1023", text: "1023", error: "Mixed Port must be between 1024 and 49151" },
                { tag: "49152", text: "49152", error: "Mixed Port must be between 1024 and 49151" },
                { tag: "empty", text: "", error: "Mixed Port cannot be empty" },
                { tag: "1024", text: "1024", error: "" },
                { tag: "49151", text: "49151", error: "" }
            ]
        }
        function test_rangeBoundsAndTheirMessages(data) {
            const d = open()
            type(d, 0, data.text)
            compare(field(d, 0).errorText, data.error)
            const before = stores
            press(d, "submitButton")
            compare(d.closes, data.error === "" ? 1 : 0)
            if (data.error === "") compare(stored()[0], Number(data.text))
            else compare(stores, before)
        }

        function test_lettersAndASixthDigitCannotBeTyped() {
            const d = open()
            type(d, 0, "12a3b45678")
            compare(input(d, 0).text, "12345")
            compare(d.form.texts[0], "12345")
        }

        function test_aPortEqualToAHiddenFieldsIsRefusedAlsoWithALeadingZero_data() {
            return [ { tag: "same text", text: "7890" }, { tag: "leading zero", text: "07890" } ]
        }
        function test_aPortEqualToAHiddenFieldsIsRefusedAlsoWithALeadingZero(data) {
            setPorts([7892, 0, 7890, 0, 0])
            const d = open()
            verify(!field(d, 2).visible)
            type(d, 0, data.text)
            compare(field(d, 0).errorText, "Please enter a different port")
            press(d, "submitButton")
            compare(d.closes, 0)
            compare(stored(), [7892, 0, 7890, 0, 0])
        }

        function test_extraFieldsAtZeroFailUntilClosedAgain() {
            const d = open()
            type(d, 0, "7990")
            press(d, "morePortsButton")
            for (let i = 1; i < 5; ++i) verify(field(d, i).visible)
            const before = stores
            press(d, "submitButton")
            compare(d.closes, 0)
            compare(stores, before)
            compare(field(d, 1).errorText, "Port must be between 1024 and 49151")
            compare(field(d, 2).errorText, "Socks Port must be between 1024 and 49151")
            compare(field(d, 3).errorText, "Redir Port must be between 1024 and 49151")
            compare(field(d, 4).errorText, "Tproxy Port must be between 1024 and 49151")
            press(d, "morePortsButton")
            press(d, "submitButton")
            compare(d.closes, 1)
            compare(stored(), [7990, 0, 0, 0, 0])
            compare(stores, before + 1)
        }

        function test_aHiddenFieldLeftWithoutANumberKeepsItsStoredPort() {
            setPorts([7892, 0, 7000, 0, 0])
            const d = open()
            press(d, "morePortsButton")
            type(d, 2, "")
            press(d, "morePortsButton")
            type(d, 0, "7990")
            press(d, "submitButton")
            compare(d.closes, 1)
            compare(stored(), [7990, 0, 7000, 0, 0])
        }

        function test_resetConfirmedStoresTheResetPortsAndCancelledKeepsTheDialog_data() {
            return [ { tag: "confirmed", button: "confirmButton" }, { tag: "cancelled", button: "cancelButton" } ]
        }
        function test_resetConfirmedStoresTheResetPortsAndCancelledKeepsTheDialog(data) {
            setPorts([7892, 8001, 8002, 8003, 8004])
            const d = open()
            type(d, 0, "9999")
            press(d, "resetButton")
            // The dialog of an earlier case may still be on its way out: the shown one is taken.
            tryVerify(() => shownNamed(root.Overlay.overlay, data.button) !== null)
            wait(200)
            const confirm = shownNamed(root.Overlay.overlay, data.button)
            verify(confirm)
            mouseClick(confirm)
            if (data.button === "confirmButton") {
                tryCompare(d, "closes", 1)
                compare(stored(), [7890, 0, 0, 0, 0])
            } else {
                wait(150)
                compare(d.closes, 0)
                compare(stored(), [7892, 8001, 8002, 8003, 8004])
                compare(input(d, 0).text, "9999")
            }
        }

        function test_unchangedSubmitStoresNothingAndEnterSubmits() {
            setPorts([7892, 0, 0, 0, 0])
            const d = open()
            const before = stores
            press(d, "submitButton")
            compare(d.closes, 1)
            compare(stores, before)
            const e = open()
            type(e, 0, "8100")
            keyClick(Qt.Key_Return)
            compare(e.closes, 1)
            compare(stored()[0], 8100)
        }
    }
}
