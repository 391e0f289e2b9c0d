// The custom rule editor sheet as the user drives it, inside the profile's id scope: the save checks, the pickers
// and their order with back, an edit's id and key, the first rule's key, the two switches and Delete, and a write
// that fails after the sheet closed.
import QtQuick
import QtQuick.Controls
import QtTest
import Tarvolen.Editors.Override

Item {
    id: root
    width: 800
    height: 700

    Component {
        id: sheetComponent
        ProfileIdScope {
            property alias editor: inner.editor
            property alias sheet: inner
            anchors.fill: parent
            profileId: 7
            RuleEditorSheet { id: inner; anchors.fill: parent }
        }
    }

    TestCase {
        id: test
        name: "RuleEditor"
        when: windowShown

        property var sheet: null
        property var editor: null
        SignalSpy { id: closes; signalName: "closeRequested" }

        function open(index, rules) {
            fixture.reset(rules || [])
            tryVerify(() => fixture.count() === (rules || []).length, 5000)
            editor = fixture.editor(index)
            verify(editor)
            sheet = createTemporaryObject(sheetComponent, root, { editor: editor }).sheet
            closes.clear()
            closes.target = editor
            // The profile comes from the scope; the initial rule is read after the first frame.
            tryCompare(editor, "profileId", "7")
            wait(50)
        }
        function find(name) { return findChild(sheet, name) }
        function form() { return find("ruleEditorPage") }
        // Through the picker page, as a tap on its row.
        function choose(kind, value) {
            const page = form().openPicker(kind)
            tryVerify(() => findChild(page, "choice_" + value) !== null, 5000)
            tryCompare(sheet.navigator, "busy", false)
            // Long lists: the row scrolled into view first.
            const list = findChild(page, "pickerRows")
            const row = findChild(page, "choice_" + value)
            const at = row.mapToItem(list.contentItem, 0, 0).y
            list.contentY = Math.max(0, Math.min(at - 8, list.contentHeight - list.height))
            mouseClick(row)
            tryCompare(sheet.navigator, "depth", 1)
            tryCompare(sheet.navigator, "busy", false)
            // The rows follow the edited rule on the next turn of the event loop.
            tryVerify(() => editor.pickers[kind].current === value, 5000)
        }
        function type(text) {
            const field = find("field_content")
            mouseClick(field)
            field.cursorPosition = field.text.length
            for (const c of text) keyClick(c)
        }
        function stored() {
            return fixture.sql("select r.rule_action || '|' || ifnull(r.content, '-') || '|' || ifnull(r.rule_target, '-')"
                               + " || '|' || ifnull(r.rule_provider, '-') || '|' || m.\"order\""
                               + " from rules r join profile_rule_mapping m on m.rule_id = r.id"
                               + " where m.profile_id = 7 and m.scene = 'custom' order by m.\"order\"")
        }

        function test_untouchedSaveAsksForContentAndStoresNothing() {
            open(-1)
            compare(editor.title, "Add rule")
            editor.saveAndClose()
            tryCompare(fixture.asked, "length", 1)
            compare(fixture.asked[0], "Content cannot be empty")
            wait(50)
            compare(closes.count, 0)
            compare(fixture.sql("select count(*) from rules"), "0")
        }

        function test_contentIsCheckedForPresenceAndRefusedCharacters_data() {
            return [
                { tag: "spaces kept", type: "DOMAIN", text: "  ", asked: [], row: "DOMAIN|  |DIRECT|-|a0" },
                { tag: "a comma refused", type: "DOMAIN", text: "a,b",
                  asked: ["Rule content cannot contain commas or line breaks"], row: "" },
                { tag: "an unmasked IP-CIDR", type: "IP_CIDR", text: "10.0.0.1", asked: [],
                  row: "IP_CIDR|10.0.0.1|DIRECT|-|a0" },
                { tag: "MATCH without content", type: "MATCH", text: "", asked: [], row: "MATCH|-|DIRECT|-|a0" },
            ]
        }
        function test_contentIsCheckedForPresenceAndRefusedCharacters(data) {
            open(-1)
            if (data.type !== "DOMAIN") choose("ruleAction", data.type)
            compare(find("row_content").visible, data.type !== "MATCH")
            if (data.text.length > 0) type(data.text)
            editor.saveAndClose()
            tryVerify(() => closes.count === 1 || fixture.asked.length > 0, 5000)
            compare(fixture.asked, data.asked)
            compare(closes.count, data.row.length > 0 ? 1 : 0)
            tryVerify(() => stored() === data.row, 5000, stored())
        }

        function test_aRuleSetIsAskedForFirstEvenWithoutATarget() {
            open(0, [{ id: 11, type: "RULE_SET", order: "a0" }])
            compare(editor.title, "Edit rule")
            verify(find("row_ruleSet").visible)
            compare(editor.ruleSetText, "Please select rule set")
            compare(editor.targetText, "Please select split strategy")
            editor.saveAndClose()
            tryCompare(fixture.asked, "length", 1)
            compare(fixture.asked[0], "Proxy providers cannot be empty")
            choose("ruleProvider", "setA")
            editor.saveAndClose()
            tryCompare(fixture.asked, "length", 2)
            compare(fixture.asked[1], "Split strategy cannot be empty")
            compare(closes.count, 0)
        }

        function test_anUnknownTargetIsMarkedYetSaves() {
            open(0, [{ id: 11, type: "DOMAIN", content: "x.test", target: "Gone", order: "a0" }])
            tryVerify(() => find("invalidTargetButton").visible, 5000)
            editor.saveAndClose()
            tryCompare(closes, "count", 1)
            compare(fixture.asked, [])
            tryVerify(() => stored() === "DOMAIN|x.test|Gone|-|a0", 5000, stored())

            open(-1)
            // The picker offers the basic strategies, the stored groups and the configuration's proxies.
            const page = form().openPicker("ruleTarget")
            tryVerify(() => findChild(page, "choice_P1") !== null, 5000)
            verify(findChild(page, "choice_REJECT"))
            sheet.back()
            compare(sheet.navigator.depth, 1)
            verify(!find("invalidTargetButton").visible)
            choose("ruleTarget", "P1")
            compare(editor.targetText, "P1")
            verify(!editor.targetInvalid)
        }

        function test_aRuleSetSurvivesAnotherTypeAndBack() {
            open(-1)
            choose("ruleAction", "RULE_SET")
            verify(find("row_ruleSet").visible)
            verify(!find("row_content").visible)
            verify(find("row_noResolve").visible)
            choose("ruleProvider", "setB")
            choose("ruleAction", "DOMAIN")
            verify(!find("row_ruleSet").visible)
            verify(!find("row_noResolve").visible)
            choose("ruleAction", "RULE_SET")
            compare(editor.ruleSetText, "setB")
            editor.saveAndClose()
            tryCompare(closes, "count", 1)
            tryVerify(() => stored() === "RULE_SET|-|DIRECT|setB|a0", 5000, stored())
        }

        function test_backClosesAPickerFirstAndAnUnchangedFormAtOnce() {
            open(0, [{ id: 11, type: "DOMAIN", content: "x.test", target: "DIRECT", order: "a0" }])
            form().openPicker("ruleTarget")
            compare(sheet.navigator.depth, 2)
            // Escape is a back request.
            find("ruleEditorPanel").forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(sheet.navigator.depth, 1)
            compare(closes.count, 0)
            // A tap beside the panel over a picker asks first.
            form().openPicker("ruleAction")
            fixture.answer = false
            sheet.outsideTap()
            tryCompare(fixture.asked, "length", 1)
            compare(fixture.asked[0], "Are you sure you want to exit the current window?")
            compare(sheet.navigator.depth, 2)
            sheet.back()
            sheet.back()
            tryCompare(closes, "count", 1)
            compare(fixture.asked.length, 1)
        }

        function test_aChangedFormAsksAndDropsOnCancel() {
            open(-1)
            type("x.test")
            fixture.answer = false
            sheet.back()
            tryCompare(closes, "count", 1)
            compare(fixture.asked, ["Data changes detected, do you want to save?"])
            compare(fixture.sql("select count(*) from rules"), "0")
        }

        function test_anEditKeepsItsIdAndKeyANewRuleGoesFirst() {
            open(1, [{ id: 11, type: "DOMAIN", content: "a.test", target: "DIRECT", order: "a0" },
                     { id: 12, type: "DOMAIN", content: "b.test", target: "DIRECT", order: "a1" }])
            type("x")
            editor.saveAndClose()
            tryCompare(closes, "count", 1)
            tryVerify(() => stored() === "DOMAIN|a.test|DIRECT|-|a0\nDOMAIN|b.testx|DIRECT|-|a1", 5000, stored())
            compare(fixture.sql("select id from rules where content = 'b.testx'"), "12")
            editor = fixture.editor(-1)
            sheet = createTemporaryObject(sheetComponent, root, { editor: editor }).sheet
            closes.target = editor
            closes.clear()
            tryCompare(editor, "profileId", "7")
            type("c.test")
            editor.saveAndClose()
            tryCompare(closes, "count", 1)
            tryVerify(() => stored().split("\n")[0] === "DOMAIN|c.test|DIRECT|-|Zz", 5000)
        }

        function test_theSwitchesSetTheFlagsAndDeleteRemovesTheRule() {
            open(0, [{ id: 11, type: "GEOIP", content: "CN", target: "DIRECT", order: "a0" }])
            verify(find("row_delete").visible)
            mouseClick(find("switch_noResolve"))
            mouseClick(find("switch_src"))
            verify(editor.noResolve && editor.src)
            editor.saveAndClose()
            tryCompare(closes, "count", 1)
            tryVerify(() => stored() === "GEOIP|CN|DIRECT|-|a0", 5000, stored())
            compare(fixture.sql("select no_resolve || src from rules where id = 11"), "11")

            open(0, [{ id: 11, type: "GEOIP", content: "CN", target: "DIRECT", order: "a0" }])
            mouseClick(find("row_delete"))
            tryCompare(closes, "count", 1)
            compare(fixture.asked, ["Are you sure you want to delete the current Rule?"])
            tryVerify(() => stored() === "", 5000, stored())
            compare(fixture.sql("select count(*) from rules"), "0")
        }

        function test_aFailedWriteAfterTheSheetClosedIsToldAndTakenBack() {
            open(-1, [])
            fixture.sql("create trigger refuse before insert on rules begin select raise(abort, 'refused'); end")
            type("x.test")
            editor.saveAndClose()
            tryCompare(closes, "count", 1)
            tryVerify(() => fixture.asked.length === 1, 5000)
            verify(fixture.asked[0].indexOf("notice: ") === 0 && fixture.asked[0].indexOf("refused") > 0,
                   fixture.asked[0])
            tryVerify(() => fixture.count() === 0, 5000)
            compare(fixture.sql("select count(*) from rules"), "0")
        }
    }
}
