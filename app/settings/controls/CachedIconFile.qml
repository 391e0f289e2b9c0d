// An icon file: an SVG picture when `isSvg`, else a raster image at its own scale; the error component stands in
// when there is a file that cannot be read or decoded.
import QtQuick
import Tarvolen.UiKit.Icons

Item {
    id: root
    objectName: "cachedIconFile"
    property string file
    property bool isSvg: false
    property Component errorComponent: null
    readonly property bool failed: file !== "" && !drawn.shown

    implicitWidth: 24
    implicitHeight: 24

    IconFileItem {
        id: drawn
        objectName: "cachedIconFileImage"
        anchors.fill: parent
        path: root.file
        svg: root.isSvg
        visible: shown
    }
    Loader {
        objectName: "cachedIconFileError"
        anchors.fill: parent
        active: root.failed
        sourceComponent: root.errorComponent
    }
}
