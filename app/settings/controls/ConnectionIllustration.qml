import QtQuick
import Tarvolen.Controls

StarIllustration {
    objectName: "connectionIllustration"
    asset: ":/assets/images/empty/connection.svg"
    backgroundRole: "secondaryContainer"
    points: 4
    innerRatio: 0.1
    pointRounding: 1.0
    valleyRounding: 0.0
    rotation_: 0.7853981633974483
    squash: 1.0
}
