// Keeps a live list at its end while auto-scroll is on; a scroll made by hand calls userScroll, except while the
// view's own scroll from switching on runs. The list is the view's only child.
import QtQuick
import Tarvolen.UiKit

Item {
    id: view
    objectName: "scrollToEndView"
    property bool autoScrollToEnd: false
    default property Flickable list
    signal userScroll()
    readonly property bool busy: scrollState.busy
    readonly property bool animating: scrollAnimation.running

    children: list ? [list] : []

    ScrollToEndState {
        id: scrollState
        autoScrollToEnd: view.autoScrollToEnd
        onUserScroll: view.userScroll()
        // After the next frame, when still shown and not already at the end.
        onScrollToEndRequested: Qt.callLater(view.scrollToEnd)
    }

    function maxY() { return list.originY + Math.max(0, list.contentHeight - list.height) }
    // How many scrolls to the end were asked for (the view may find it has nothing to do).
    property int scrollRequests: 0
    function scrollToEnd() {
        scrollRequests++
        if (!list || !view.visible) { scrollState.scrollFinished(); return }
        if (list.forceLayout) list.forceLayout()
        const target = maxY()
        if (!scrollState.needsScroll(list.contentY, target)) { scrollState.scrollFinished(); return }
        scrollAnimation.stop()
        scrollAnimation.to = target
        scrollAnimation.start()
    }
    NumberAnimation {
        id: scrollAnimation
        target: view.list
        property: "contentY"
        duration: 200
        easing.type: Easing.Bezier
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        onFinished: scrollState.scrollFinished()
    }
    Connections {
        target: view.list
        function onMovementStarted() { scrollState.userScrolled() }
    }
    Connections {
        // Item models only: an array model (a JS object too) is followed below.
        target: view.list && view.list.model && typeof view.list.model === "object"
                && !Array.isArray(view.list.model) ? view.list.model : null
        ignoreUnknownSignals: true
        function onRowsInserted() { scrollState.entriesChanged() }
        function onRowsRemoved() { scrollState.entriesChanged() }
        function onModelReset() { scrollState.entriesChanged() }
        function onRowsMoved() { scrollState.entriesChanged() }
        function onDataChanged() { scrollState.entriesChanged() }
    }
    // A plain array model is compared element by element.
    Connections {
        target: view.list
        ignoreUnknownSignals: true
        function onModelChanged() {
            if (Array.isArray(view.list.model)) scrollState.setItems(view.list.model)
        }
    }
}
