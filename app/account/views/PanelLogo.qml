// The panel's logo on the sign-in page: fetched through the application's icon cache (its one HTTP client), the
// application's own glyph when there is none or it cannot be loaded.
import QtQuick
import QtQuick.Controls.Material
import Tarvolen.Controls

Rectangle {
    id: root
    objectName: "panelLogo"
    property string logoUrl
    width: 72
    height: 72
    radius: 18
    color: "transparent"
    border.width: 1
    border.color: Qt.rgba(root.Material.foreground.r, root.Material.foreground.g, root.Material.foreground.b, 0.16)
    clip: true
    IconView {
        objectName: "panelLogoImage"
        anchors.fill: parent
        anchors.margins: 10
        icon: root.logoUrl
    }
}
