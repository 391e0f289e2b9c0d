import QtQuick
import Tarvolen.Controls

StarIllustration {
    objectName: "ruleIllustration"
    asset: ":/assets/images/empty/rule.svg"
    backgroundRole: "secondaryContainer"
    points: 7
    innerRatio: 0.3
    pointRounding: 0.9
    valleyRounding: 0.1
    rotation_: 0
    squash: 0.0
}
