import QtQuick
import Tarvolen.UiKit.Controls

// A row that animates its own removal (400 ms) and then calls back, once, and only while it still exists.
// "normal" slides out to the right while shrinking; "resize" fades while shrinking.
Item {
    id: root
    default property alias content: holder.data
    property bool remove: false
    property var onRemoved: null
    property string removalStyle: "normal"
    property bool removing: false
    property real progress: 0
    property bool _mounted: true
    property bool _made: false
    readonly property real sizeFactor: 1 - sizeCurve.at(progress)

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height * sizeFactor
    height: implicitHeight
    clip: true

    // The keep-alive handle held while the removal runs, so a KeepAliveHost keeps the row mid-animation.
    property Item _keepHost: null

    function _holdKeepAlive() {
        for (let p = root.parent; p; p = p.parent) {
            if (p.keepAliveHandles !== undefined) {
                p.keepAliveHandles += 1
                _keepHost = p
                return
            }
        }
    }
    function _releaseKeepAlive() {
        if (!_keepHost)
            return
        const host = _keepHost
        _keepHost = null
        host.keepAliveHandles -= 1
    }

    function startRemoval() {
        if (removing || !_mounted)
            return
        removing = true
        _holdKeepAlive()
        anim.restart()
    }

    Component.onCompleted: {
        _made = true
        if (remove)
            startRemoval()
    }
    Component.onDestruction: {
        _mounted = false
        _releaseKeepAlive()
    }
    onRemoveChanged: if (_made && remove) startRemoval()

    CurveInterval {
        id: slideCurve
        bezier: [0.4, 0.0, 0.2, 1.0]
    }
    CurveInterval {
        id: fadeCurve
        end: 0.6
        bezier: [0.4, 0.0, 0.2, 1.0]
    }
    CurveInterval {
        id: sizeCurve
        start: root.removalStyle === "resize" ? 0.2 : 0.3
        bezier: [0.4, 0.0, 0.2, 1.0]
    }

    NumberAnimation {
        id: anim
        target: root
        property: "progress"
        from: 0
        to: 1
        duration: 400
        onFinished: {
            if (root._mounted && root.onRemoved)
                root.onRemoved()
            root.removing = false
            root._releaseKeepAlive()
        }
    }

    Item {
        id: holder
        width: parent.width
        height: childrenRect.height
        anchors.verticalCenter: parent.verticalCenter
        x: root.removalStyle === "normal" ? slideCurve.at(root.progress) * root.width : 0
        opacity: root.removalStyle === "resize" ? 1 - fadeCurve.at(root.progress) : 1
    }
}
