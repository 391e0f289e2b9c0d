// An empty-state drawing on a star of one scheme colour; the seven illustrations set its asset and star.
import QtQuick
import Tarvolen.Style
import Tarvolen.Controls

Item {
    id: root
    objectName: "starIllustration"
    property string asset
    property string backgroundRole: "secondaryContainer"
    property int points: 5
    property real innerRatio: 0.5
    property real pointRounding: 0
    property real valleyRounding: 0
    property real rotation_: 0
    property real squash: 0
    readonly property color starColor: ControlsLogic.role(Theme.colors, backgroundRole)
    implicitWidth: 200
    implicitHeight: 200

    StarShape {
        objectName: "illustrationStar"
        anchors.fill: parent
        points: root.points
        innerRatio: root.innerRatio
        pointRounding: root.pointRounding
        valleyRounding: root.valleyRounding
        starRotation: root.rotation_
        squash: root.squash
        color: root.starColor
    }
    ThemedSvgAsset {
        anchors.fill: parent
        path: root.asset
    }
}
