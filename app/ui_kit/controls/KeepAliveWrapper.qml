import QtQuick

// Keeps an off-screen page's state while `keepAlive` is set: it holds a handle on the nearest enclosing
// KeepAliveHost, which stays loaded while any handle is held. The child shows unchanged. The handle goes when
// `keepAlive` turns false and when the wrapper is removed.
Item {
    id: root
    default property alias content: holder.data
    property bool keepAlive: false
    property Item _host: null
    readonly property bool holding: _host !== null

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function _findHost() {
        for (let p = root.parent; p; p = p.parent) {
            if (p.keepAliveHandles !== undefined)
                return p
        }
        return null
    }
    function requestHandle() {
        if (!keepAlive || _host)
            return
        const host = _findHost()
        if (!host)
            return
        host.keepAliveHandles += 1
        _host = host
    }
    function releaseHandle() {
        if (!_host)
            return
        // Cleared first: the host may unload this very wrapper as the count drops.
        const host = _host
        _host = null
        host.keepAliveHandles -= 1
    }

    Component.onCompleted: requestHandle()
    Component.onDestruction: releaseHandle()
    onKeepAliveChanged: keepAlive ? requestHandle() : releaseHandle()
    // Moved under another host: the handle follows.
    onParentChanged: {
        if (_host && _findHost() !== _host) {
            releaseHandle()
            requestHandle()
        }
    }

    Item {
        id: holder
        width: root.width
        height: root.height
    }
}
