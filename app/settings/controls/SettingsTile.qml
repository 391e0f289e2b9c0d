// One settings row: leading, title, subtitle, trailing, with its tap and controls given by one tile action.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

ItemDelegate {
    id: tile
    objectName: "settingsTile"
    property string title
    property string subtitle
    property Component leadingComponent: null
    property Component trailingComponent: null
    // A SwitchTileAction, RadioTileAction, OptionsTileAction, InputTileAction or OpenTileAction; none: onTap.
    property QtObject tileAction: null
    // The tap without a tile action (a function).
    property var tapHandler: null
    property real minVerticalPadding: 12
    property real horizontalTitleGap: 16
    readonly property string kind: tileAction ? tileAction.kind : "plain"

    topPadding: minVerticalPadding
    bottomPadding: minVerticalPadding
    leftPadding: 16
    rightPadding: 16
    hoverEnabled: true
    // The row draws its title in a label of its own: assistive tools and the keyboard get it as the row's name.
    Accessible.name: title

    contentItem: Item {
        implicitHeight: Math.max(texts.implicitHeight, lead.implicitHeight, trail.implicitHeight)
        Loader {
            id: lead
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: tile.kind === "radio" ? radio : tile.leadingComponent
        }
        Column {
            id: texts
            x: lead.item ? lead.width + tile.horizontalTitleGap : 0
            width: parent.width - x - (trail.item ? trail.width + tile.horizontalTitleGap : 0)
            anchors.verticalCenter: parent.verticalCenter
            Label {
                objectName: "tileTitle"
                width: parent.width
                text: tile.title
                font.pixelSize: 16
                elide: Text.ElideRight
            }
            Label {
                visible: tile.subtitle !== ""
                width: parent.width
                text: tile.subtitle
                font.pixelSize: 14
                opacity: 0.7
                wrapMode: Text.Wrap
            }
        }
        Loader {
            id: trail
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: tile.kind === "switch" ? switcher : tile.trailingComponent
        }
    }
    Component {
        id: switcher
        Switch {
            objectName: "tileSwitch"
            checked: tile.tileAction.value
            // The row takes the tap: the switch shows the value and forwards its own taps to the row.
            onToggled: {
                checked = Qt.binding(() => tile.tileAction.value)
                tile.clicked()
            }
        }
    }
    Component {
        id: radio
        RadioButton {
            objectName: "tileRadio"
            padding: 0
            checked: tile.tileAction.checked
            onClicked: tile.clicked()
        }
    }

    onClicked: {
        switch (kind) {
        case "switch": tileAction.changed(!tileAction.value); break
        case "radio": tileAction.tap(); break
        case "open": tileAction.open(tile); break
        case "options": {
            const a = tileAction
            AppDialogs.showDialog(Qt.resolvedUrl("OptionPickerDialog.qml"),
                                  { title: a.title, options: a.options, value: a.value,
                                    texts: a.options.map(o => a.textOf(o)) },
                                  (hasResult, value) => a.changed(hasResult ? value : undefined))
            break
        }
        case "input": {
            const a = tileAction
            AppDialogs.showDialog("qrc:/qt/qml/Tarvolen/UiKit/TextInputDialog.qml",
                                  { title: a.title, value: a.value, labelText: a.labelText, maxLength: a.maxLength,
                                    suffixText: a.suffixText, resetValue: a.resetValue, validator: a.validator },
                                  (hasResult, value) => a.changed(hasResult ? value : undefined))
            break
        }
        default:
            if (typeof tapHandler === "function") tapHandler()
        }
    }
}
