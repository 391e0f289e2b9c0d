// An icon from its text: the default glyph for none (and for a data URI that is too big or not an image), the
// decoded image of a data URI, else the address through the icon cache with the default glyph as its fallback.
import QtQuick
import Tarvolen.UiKit.Icons
import Tarvolen.Controls

Item {
    id: root
    objectName: "iconView"
    property string icon
    readonly property var source: ControlsLogic.iconViewSource(icon)
    readonly property string kind: source.kind
    implicitWidth: 24
    implicitHeight: 24

    Component {
        id: glyph
        Text {
            objectName: "defaultIconGlyph"
            text: ControlsLogic.defaultIconGlyph
            font.family: "Icons"
            font.pixelSize: Math.min(root.width, root.height)
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Image {
        objectName: "iconViewImage"
        anchors.fill: parent
        visible: root.kind === "image"
        source: root.kind === "image" ? root.source.url : ""
        fillMode: Image.PreserveAspectFit
    }
    CachedIconImage {
        anchors.fill: parent
        visible: root.kind === "address"
        url: root.kind === "address" ? root.source.url : ""
        placeholder: glyph
    }
    Loader {
        anchors.fill: parent
        active: root.kind === "default"
        sourceComponent: glyph
    }
}
