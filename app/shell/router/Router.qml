// The root frame's navigator: the page of the current page label (PageTable), pushed on every change of the
// label; back() shows the previous page again and puts its label back, unless a PopGuard holds the current page.
// A label without a page shows an empty page.
import QtQuick
import QtQuick.Controls
import Tarvolen.State
import Tarvolen.UiKit
// Explicit: the module's C++ types (PageTable) are not in the implicit import of its own folder.
import Tarvolen.Router

StackView {
    id: router
    // The labels of the pages on the stack, the current one last.
    property var labels: []
    property bool restoring: false
    // The home screen, when the table has one, is the first item; its pager shows the navigation pages.
    readonly property Item home: router.depth > 0 && router.get(0).hasPage !== undefined ? router.get(0) : null

    function show(label) {
        if (router.home && router.home.hasPage(label)) {
            router.pop(null, StackView.Immediate)
            router.labels = [label]
            return
        }
        const url = PageTable.page(label)
        if (url.toString() === "")
            router.push(emptyPage, {}, StackView.Immediate)
        else
            router.push(url, {}, StackView.Immediate)
        router.labels = router.labels.concat([label])
    }
    // False when the page did not go: there is no previous page, or a guard holds it (and has the request now).
    function back() {
        const guard = PopGuards.guardOf(router.currentItem)
        if (guard) {
            guard.requestPop()
            return false
        }
        return router.popRoute()
    }
    // The pop itself, unguarded: what a guard calls once its handler let the page go.
    function popRoute() {
        if (router.depth <= 1)
            return false
        router.pop(StackView.Immediate)
        router.labels = router.labels.slice(0, -1)
        router.restoring = true
        Notifiers.setCurrentPageLabel(router.labels[router.labels.length - 1])
        router.restoring = false
        return true
    }

    ProviderValue {
        id: pageLabel
        name: "currentPageLabelProvider"
        onValueChanged: if (router.completed && !router.restoring && value !== undefined) router.show(value)
    }
    // After the first item is in.
    property bool completed: false
    Component.onCompleted: {
        if (PageTable.keys().indexOf("home") >= 0)
            router.push(PageTable.page("home"), {}, StackView.Immediate)
        router.completed = true
        if (pageLabel.value !== undefined)
            router.show(pageLabel.value)
    }

    Component {
        id: emptyPage
        Item { objectName: "emptyPage" }
    }
}
