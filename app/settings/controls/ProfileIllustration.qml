import QtQuick
import Tarvolen.Controls

StarIllustration {
    objectName: "profileIllustration"
    asset: ":/assets/images/empty/profile.svg"
    backgroundRole: "secondaryContainer"
    points: 8
    innerRatio: 0.6
    pointRounding: 1.0
    valleyRounding: 0.0
    rotation_: 0
    squash: 1.0
}
