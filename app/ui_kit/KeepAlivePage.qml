// One page of a paged view: its child is made while the page is in view; with `keep` it stays made (state and all)
// once shown, while other pages are in view, else it goes and is made afresh the next time.
import QtQuick

Item {
    id: page
    objectName: "keepAlivePage"
    property Component child: null
    property bool keep: false
    // The paged view tells whether this page is the one in view.
    property bool inView: false
    readonly property Item item: loader.item
    readonly property bool alive: loader.active
    property bool shownOnce: false
    onInViewChanged: if (inView) shownOnce = true
    Component.onCompleted: if (inView) shownOnce = true

    Loader {
        id: loader
        anchors.fill: parent
        active: page.child !== null && (page.inView || (page.keep && page.shownOnce))
        sourceComponent: page.child
    }
}
