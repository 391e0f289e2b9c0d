import QtQuick

// Holds content that binds to `tick`, counted from 0 each time the view starts and raised once per interval, so
// a relative time redraws (60 s at its caller).
Item {
    id: root
    default property alias content: holder.data
    property int interval: 60000
    property int tick: 0

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Timer {
        interval: root.interval
        repeat: true
        running: true
        onTriggered: root.tick++
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
