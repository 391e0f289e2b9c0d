import QtQuick
import Tarvolen.Controls

StarIllustration {
    objectName: "logIllustration"
    asset: ":/assets/images/empty/log.svg"
    backgroundRole: "primaryContainer"
    points: 5
    innerRatio: 0.8
    pointRounding: 0.7
    valleyRounding: 0.1
    rotation_: 0
    squash: 0.5
}
