import QtQuick
import Tarvolen.Controls

StarIllustration {
    objectName: "scriptIllustration"
    asset: ":/assets/images/empty/script.svg"
    backgroundRole: "secondaryContainer"
    points: 3
    innerRatio: 0.6
    pointRounding: 0.6
    valleyRounding: 0.2
    rotation_: 0
    squash: 0.1
}
