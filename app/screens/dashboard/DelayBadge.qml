// A measured delay as its shown number and "ms", or "Timeout" for a failed test; tapping retests.
import QtQuick
import QtQuick.Controls.Material
import Tarvolen.UiKit

Rectangle {
    id: badge
    property int delay: 0
    property int shown: 0
    signal tapped()
    readonly property bool failed: delay < 0
    readonly property color tint: failed ? badge.Material.color(Material.Red) : "#2e7d32"
    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 6
    radius: 10
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.5)
    Text {
        id: label
        anchors.centerIn: parent
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: badge.tint
        text: badge.failed ? Messages.text("timeout") : badge.shown + "ms"
    }
    TapHandler { onTapped: badge.tapped() }
}
