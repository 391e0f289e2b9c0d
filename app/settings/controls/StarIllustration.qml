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
    readonly property string starPath: ControlsLogic.starPath(points, innerRatio, pointRounding, valleyRounding,
                                                              rotation_, squash, width, height)
    readonly property color starColor: ControlsLogic.role(Theme.colors, backgroundRole)
    implicitWidth: 200
    implicitHeight: 200

    Canvas {
        id: star
        objectName: "illustrationStar"
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = root.starColor
            ctx.path = root.starPath
            ctx.fill()
        }
        Connections {
            target: root
            function onStarPathChanged() { star.requestPaint() }
            function onStarColorChanged() { star.requestPaint() }
        }
    }
    ThemedSvgAsset {
        anchors.fill: parent
        path: root.asset
    }
}
