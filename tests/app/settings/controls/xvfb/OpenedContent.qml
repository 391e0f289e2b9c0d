// What the harness's open tile shows: a plain panel that asks for more width than a side sheet gives.
import QtQuick

Rectangle {
    objectName: "openedContent"
    implicitWidth: 500
    implicitHeight: 400
    color: "#808080"
}
