import QtQuick

// Keeps a pager on the selected page when its page count changes: it jumps (no page animation) to the page of
// `currentLabel` among `labels`. An unchanged count does nothing.
QtObject {
    id: jump
    // A horizontal ListView with one page per label.
    property ListView view
    property var labels: []
    property string currentLabel
    property int _count: -1

    onViewChanged: _count = view ? view.count : -1

    function jumpToCurrent() {
        const index = labels.indexOf(currentLabel)
        if (!view || index < 0)
            return
        const duration = view.highlightMoveDuration
        view.highlightMoveDuration = 0
        view.currentIndex = index
        view.positionViewAtIndex(index, ListView.Beginning)
        view.highlightMoveDuration = duration
    }

    property Connections _watch: Connections {
        target: jump.view
        function onCountChanged() {
            // After the view has settled its own reset of the current index.
            if (jump.view.count !== jump._count && jump._count >= 0)
                Qt.callLater(() => jump.jumpToCurrent())
            jump._count = jump.view.count
        }
    }
}
