import QtQuick
import Tarvolen.UiKit.Icons

// An icon from its address through the application's file cache; the placeholder stands while there is no
// file or the file cannot be drawn. Every newly downloaded address is recorded for the icon editor.
Item {
    id: root
    property string url
    property Component placeholder
    readonly property bool shown: icon.shown
    readonly property string file: icon.file

    implicitWidth: 24
    implicitHeight: 24

    CachedIconItem {
        id: icon
        anchors.fill: parent
        url: root.url
        visible: shown
    }
    Loader {
        anchors.fill: parent
        active: !icon.shown
        sourceComponent: root.placeholder
    }
}
