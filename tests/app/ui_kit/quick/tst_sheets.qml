import QtQuick
import QtQuick.Controls
import QtTest
import Tarvolen.UiKit

Item {
    id: root
    width: 1000
    height: 700
    Component.onCompleted: AppDialogs.setRootNavigator(root)
    Rectangle { anchors.fill: parent; color: "#e0e0e0" }

    Component {
        id: sheetWithActions
        SheetScaffold {
            objectName: "sheetContent"
            implicitWidth: 300
            title: "Group"
            actions: [{ icon: "+", onPressed: function() {} }]
            Rectangle { color: "white" }
        }
    }
    Component {
        id: sheetWithoutActions
        SheetScaffold {
            objectName: "sheetContent"
            implicitWidth: 300
            title: "Rule"
            Rectangle { color: "white" }
        }
    }
    Component {
        id: narrow
        Rectangle { objectName: "sheetContent"; implicitWidth: 200; color: "white" }
    }
    Component {
        id: scrollingSheet
        SheetScaffold {
            objectName: "sheetContent"
            implicitHeight: 500
            title: "Options"
            bodyScrollsUnderHeader: true
            ListView {
                objectName: "sheetList"
                model: 60
                delegate: Rectangle { width: ListView.view.width; height: 40; color: index % 2 ? "#fff" : "#eef" }
            }
        }
    }
    Component {
        id: pageContent
        SheetScaffold { anchors.fill: parent; title: "Alone" }
    }
    Component {
        id: anchored
        PopupAnchor {
            id: a
            property var log: []
            property var items: []
            popup: Component {
                ActionMenu { items: a.items }
            }
            Button { objectName: "anchorButton"; text: "⋮"; onClicked: a.open() }
        }
    }

    TestCase {
        id: test
        name: "Sheets"
        when: windowShown
        property var answer

        function init() { answer = undefined; root.Window.window.width = 1000; root.Window.window.height = 700 }
        function cleanup() {
            keyClick(Qt.Key_Escape)
            wait(350)
        }
        function find(item, name) {
            if (!item || !item.visible) return null
            if (item.objectName === name) return item
            for (let i = 0; i < item.children.length; ++i) {
                const f = find(item.children[i], name)
                if (f) return f
            }
            return null
        }
        function overlayFind(name) { return find(root.Overlay.overlay, name) }
        function openSide(component, maxWidth) {
            AppDialogs.showSideSheet(component, {}, maxWidth, false, (has, r) => test.answer = { has: has, value: r })
            tryVerify(() => overlayFind("sheetContent") !== null)
            wait(400)
            return overlayFind("sheetContent")
        }
        function sceneX(item) { return item.mapToItem(null, 0, 0).x }

        function test_noScopeIsAPage() {
            const s = createTemporaryObject(pageContent, root)
            compare(s.type, SheetType.Page)
            compare(s.scope, null)
            compare(s.buttonPlace, "none")
            verify(findChild(s, "sheetTitle") !== null)
        }
        function test_sideSheetCloseButtonLeftWithActionsRightWithout() {
            let s = openSide(sheetWithActions, 360)
            compare(s.type, SheetType.SideSheet)
            let close = find(s, "sheetCloseButton")
            verify(close)
            const panel = overlayFind("SideSheet child")
            verify(sceneX(close) < sceneX(panel) + panel.width / 2)
            mouseClick(close)
            tryVerify(() => answer !== undefined)
            compare(answer.has, true)
            tryVerify(() => overlayFind("sheetContent") === null)

            answer = undefined
            s = openSide(sheetWithoutActions, 360)
            close = find(s, "sheetCloseButton")
            const panel2 = overlayFind("SideSheet child")
            verify(sceneX(close) > sceneX(panel2) + panel2.width / 2)
        }
        function test_narrowContentCoversOnlyTheRightmostPart() {
            openSide(narrow, 360)
            const panel = overlayFind("SideSheet child")
            compare(panel.width, 200)
            compare(sceneX(panel), 1000 - 200)
            // The barrier closes it with none.
            mouseClick(root, 100, 300)
            tryVerify(() => answer !== undefined)
            compare(answer.has, false)
        }
        function test_bottomSheetHeaderTurnsBlurredPastSix() {
            AppDialogs.showBottomSheet(scrollingSheet, {}, (has, r) => test.answer = { has: has, value: r })
            tryVerify(() => overlayFind("sheetList") !== null)
            wait(400)
            const sheet = overlayFind("sheetContent")
            const list = overlayFind("sheetList")
            compare(sheet.type, SheetType.BottomSheet)
            const background = findChild(sheet, "headerBackground")
            list.contentY = 7
            tryCompare(sheet, "scrolledUnder", true)
            compare(background.opacity, 0.6)
            compare(findChild(sheet, "headerBlur").visible, true)
            list.contentY = 6
            tryCompare(sheet, "scrolledUnder", false)
            compare(background.opacity, 1)
            compare(findChild(sheet, "headerBlur").visible, false)
        }

        function openMenu(a) {
            mouseClick(findChild(a, "anchorButton"))
            tryVerify(() => overlayFind("actionMenu") !== null)
            wait(300)
            return overlayFind("actionMenu")
        }
        function test_popupStaysInsideAndFollowsItsAnchor() {
            const a = createTemporaryObject(anchored, root, { x: 960, y: 660 })
            a.items = [{ label: "Edit", onPressed: function() {} }, { label: "Delete", onPressed: function() {} }]
            const menu = openMenu(a)
            // The open animation may still run on a loaded machine.
            tryVerify(() => Math.abs(menu.mapToItem(null, 0, 0).x + menu.width - (1000 - 16)) < 0.5)
            tryVerify(() => Math.abs(menu.mapToItem(null, 0, 0).y + menu.height - (700 - 16)) < 0.5)
            // Away from the edges the right edge sits 48 right of the anchor, the top 8 above it.
            a.x = 500; a.y = 200
            tryVerify(() => Math.abs(menu.mapToItem(null, 0, 0).x + menu.width - 548) < 0.5)
            compare(menu.mapToItem(null, 0, 0).y, 192)
            // A resize of the window moves the anchor (pinned to the right edge here) and the popup with it.
            a.x = Qt.binding(() => root.Window.width - 240)
            root.Window.window.width = 900
            tryVerify(() => Math.abs(menu.mapToItem(null, 0, 0).x + menu.width - (900 - 240 + 48)) < 0.5)
        }
        function test_leafRunsAfterThePopupClosedAndDisabledEntriesIgnoreClicks() {
            const a = createTemporaryObject(anchored, root, { x: 400, y: 100 })
            a.items = [{ label: "Rename", onPressed: function() { a.log.push("rename open=" + a.isOpen) } },
                       { label: "Locked" }]
            let menu = openMenu(a)
            const entries = []
            const col = findChild(menu, "mainList")
            for (const name of ["Rename", "Locked"]) {
                const e = find(col, "menuEntry") && entryByLabel(col, name)
                verify(e, name)
                entries.push(e)
            }
            compare(entries[1].enabled, false)
            compare(findChild(entries[1], "entryLabel").parent.opacity, 77 / 255)
            mouseClick(entries[1])
            wait(100)
            compare(a.log, [])
            verify(a.isOpen)
            mouseClick(entries[0])
            compare(a.log, ["rename open=false"])
        }
        function entryByLabel(item, label) {
            if (!item) return null
            if (item.objectName === "menuEntry" && item.entry.label === label) return item
            for (let i = 0; i < item.children.length; ++i) {
                const f = entryByLabel(item.children[i], label)
                if (f) return f
            }
            return null
        }
        function test_subListOpensInPlaceAndBackCrossFades() {
            const a = createTemporaryObject(anchored, root, { x: 400, y: 100 })
            a.items = [{ label: "Move to", children: [{ label: "Group A", onPressed: function() { a.log.push("A") } }] },
                       { label: "Delete", danger: true, onPressed: function() {} }]
            const menu = openMenu(a)
            const level = findChild(menu, "menuRoot")
            const parentEntry = entryByLabel(findChild(menu, "mainList"), "Move to")
            verify(parentEntry.enabled)
            mouseClick(parentEntry)
            verify(a.isOpen)
            compare(level.levelState.showSub, true)
            compare(level.levelState.subTitle, "Move to")
            tryCompare(findChild(menu, "mainList"), "visible", false)
            const sub = findChild(menu, "subPage")
            compare(sub.opacity, 1)
            mouseClick(findChild(sub, "subBack"))
            compare(level.levelState.showSub, false)
            // Half-way through the 250 ms both lists are seen, fading.
            wait(100)
            const main = findChild(menu, "mainList")
            verify(main.opacity > 0 && main.opacity < 1)
            verify(sub.opacity > 0 && sub.opacity < 1)
            tryCompare(main, "opacity", 1)
            tryCompare(sub, "visible", false)
        }
    }
}
