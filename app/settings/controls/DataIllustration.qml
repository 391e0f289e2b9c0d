import QtQuick
import Tarvolen.Controls

StarIllustration {
    objectName: "dataIllustration"
    asset: ":/assets/images/empty/data.svg"
    backgroundRole: "secondaryContainer"
    points: 3
    innerRatio: 1.0
    pointRounding: 0.3
    valleyRounding: 0.5
    rotation_: 0
    squash: 0.2
}
