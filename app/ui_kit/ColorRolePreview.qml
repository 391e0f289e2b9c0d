// Eight labelled tiles of a colour scheme's roles (the ambient one unless `colors` is given), with the scheme's
// fallbacks for roles it does not set; as many to a row as 68 per tile allows, at most eight.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.UiKit

Flow {
    id: preview
    objectName: "colorRolePreview"
    // A map from role name to colour.
    property var colors: Theme.colors
    // The colour maths.
    HctPickerState { id: hctMath }
    readonly property int columns: hctMath.roleColumns(width)
    readonly property real tileWidth: hctMath.roleTileWidth(width)
    spacing: 8

    function role(names) {
        for (const n of names) {
            const c = preview.colors ? preview.colors[n] : undefined
            if (c !== undefined && c !== null) return c
        }
        return "transparent"
    }
    readonly property var tiles: [
        ["Primary", ["primary"], ["onPrimary"]],
        ["Secondary", ["secondary"], ["onSecondary"]],
        ["Tertiary", ["tertiary", "secondary"], ["onTertiary", "onSecondary"]],
        ["Error", ["error"], ["onError"]],
        ["Surface", ["surface"], ["onSurface"]],
        ["Primary\nCont.", ["primaryContainer", "primary"], ["onPrimaryContainer", "onPrimary"]],
        ["Secondary\nCont.", ["secondaryContainer", "secondary"], ["onSecondaryContainer", "onSecondary"]],
        ["Tertiary\nCont.", ["tertiaryContainer", "tertiary", "secondary"],
         ["onTertiaryContainer", "onTertiary", "onSecondary"]]
    ]
    Repeater {
        model: preview.tiles
        delegate: Rectangle {
            required property var modelData
            objectName: "roleTile_" + modelData[0].split("\n").join("")
            width: preview.tileWidth
            height: 44
            radius: 8
            color: preview.role(modelData[1])
            Label {
                objectName: "roleLabel"
                anchors.fill: parent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: parent.modelData[0]
                color: preview.role(parent.modelData[2])
                font.pixelSize: 9
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
        }
    }
}
