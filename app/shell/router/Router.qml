// The root frame's navigator: the page of the current page label (PageTable), pushed on every change of the
// label; back() shows the previous page again and puts its label back. A label without a page shows an empty page.
import QtQuick
import QtQuick.Controls
import Tarvolen.State
// Explicit: the module's C++ types (PageTable) are not in the implicit import of its own folder.
import Tarvolen.Router

StackView {
    id: router
    // The labels of the pages on the stack, the current one last.
    property var labels: []
    property bool restoring: false

    function show(label) {
        const url = PageTable.page(label)
        if (url.toString() === "")
            router.push(emptyPage, {}, StackView.Immediate)
        else
            router.push(url, {}, StackView.Immediate)
        router.labels = router.labels.concat([label])
    }
    // False when there is no previous page.
    function back() {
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
        onValueChanged: if (!router.restoring && value !== undefined) router.show(value)
    }

    Component {
        id: emptyPage
        Item { objectName: "emptyPage" }
    }
}
