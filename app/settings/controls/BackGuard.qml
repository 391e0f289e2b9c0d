// Asks before its page is left: the back action calls `willPop` (a function answering a bool or a promise of
// one); only true, while the page is still shown, emits leave() for the page's navigator to pop it.
import QtQuick

Item {
    id: root
    objectName: "backGuard"
    default property alias content: holder.data
    property var willPop: null
    signal leave()
    property bool _gone: false

    Keys.onBackPressed: event => { event.accepted = true; tryLeave() }
    Keys.onEscapePressed: event => { event.accepted = true; tryLeave() }

    function tryLeave() {
        const answer = typeof willPop === "function" ? willPop() : true
        const guard = root
        Promise.resolve(answer).then(ok => {
            if (ok === true && !guard._gone)
                guard.leave()
        })
    }
    Component.onDestruction: _gone = true

    Item {
        id: holder
        anchors.fill: parent
    }
}
