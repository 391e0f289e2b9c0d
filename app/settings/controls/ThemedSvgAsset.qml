// A bundled SVG drawing recoloured to the scheme, 200 x 200, fitted and centred; the error icon when it cannot
// be read.
import QtQuick
import Tarvolen.Style
import Tarvolen.Controls

Item {
    id: root
    objectName: "themedSvgAsset"
    property string path
    readonly property string source: path !== "" ? ControlsLogic.themedSvgUrl(path, Theme.colors) : ""
    readonly property bool failed: path !== "" && source === ""
    implicitWidth: 200
    implicitHeight: 200
    clip: true

    Image {
        objectName: "themedSvgImage"
        anchors.fill: parent
        visible: !root.failed
        source: root.source
        sourceSize: Qt.size(200, 200)
        // A new data URL per scheme: nothing to gain from keeping old ones in the pixmap cache.
        cache: false
        fillMode: Image.PreserveAspectFit
    }
    Text {
        objectName: "themedSvgError"
        anchors.centerIn: parent
        visible: root.failed
        text: "\u26A0"
        color: ControlsLogic.role(Theme.colors, "error")
        font.pixelSize: 48
    }
}
