import QtQuick
import Tarvolen.Controls

StarIllustration {
    objectName: "proxyIllustration"
    asset: ":/assets/images/empty/proxy.svg"
    backgroundRole: "secondaryContainer"
    points: 12
    innerRatio: 0.8
    pointRounding: 0.5
    valleyRounding: 0.4
    rotation_: 0
    squash: 0.6
}
