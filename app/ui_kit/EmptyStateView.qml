// What an empty list or page shows: an illustration above a short label. The pair is centred across and sits
// with 37.5 % of the free height above it and 62.5 % below.
import QtQuick
import QtQuick.Controls.Material

Item {
    id: root
    objectName: "emptyStateView"
    property string label
    // The illustration above the label; none for the label alone.
    property Component illustration: null

    Column {
        id: column
        objectName: "emptyStateContent"
        spacing: 16
        width: Math.min(root.width, Math.max(art.width, text.implicitWidth))
        x: (root.width - width) / 2
        y: Math.max(0, (root.height - height) * 0.375)

        Loader {
            id: art
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: root.illustration
            active: root.illustration !== null
        }
        Text {
            id: text
            objectName: "emptyStateLabel"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.label
            font.pixelSize: 16
            font.weight: Font.Bold
            color: Qt.rgba(root.Material.foreground.r, root.Material.foreground.g, root.Material.foreground.b,
                           204 / 255)
        }
    }
}
