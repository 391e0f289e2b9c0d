// The profile form: the name and, for a subscription, its URL, auto update and interval; the file row with
// "Edit" and "Upload"; "Save". Fields are checked only when saving; their refusal texts show under them.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Screens.Profiles

Item {
    id: page
    objectName: "profileFormPage"
    property alias profileId: formState.profileId
    readonly property ProfileFormState form: formState

    ProfileFormState {
        id: formState
        onCloseRequested: {
            const scope = SheetLayout.scopeOf(page)
            if (scope && scope.closeHandler) scope.closeHandler(undefined)
        }
    }

    SheetScaffold {
    anchors.fill: parent
    title: Messages.text("edit")
    backHandler: function() { formState.requestLeave() }

    Item {
    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 96
        clip: true

        ColumnLayout {
            id: column
            x: 16
            width: flick.width - 32
            spacing: 24

            ColumnLayout {
                Layout.fillWidth: true
                TextField {
                    id: nameField
                    objectName: "nameField"
                    Layout.fillWidth: true
                    placeholderText: Messages.text("name")
                    maximumLength: formState.nameMaxLength
                    text: formState.name
                    onTextEdited: formState.name = text
                    onAccepted: urlField.forceActiveFocus()
                }
                PlainLabel {
                    objectName: "nameError"
                    visible: text.length > 0
                    text: formState.nameError
                    color: Material.color(Material.Red)
                }
            }

            ColumnLayout {
                objectName: "subscriptionFields"
                visible: formState.subscription
                Layout.fillWidth: true
                spacing: 24
                ColumnLayout {
                    Layout.fillWidth: true
                    TextArea {
                        id: urlField
                        objectName: "urlField"
                        Layout.fillWidth: true
                        placeholderText: Messages.text("url")
                        wrapMode: TextEdit.WrapAnywhere
                        inputMethodHints: Qt.ImhUrlCharactersOnly
                        text: formState.url
                        onTextChanged: if (text !== formState.url) formState.url = text.substring(0, formState.urlMaxLength)
                    }
                    PlainLabel {
                        objectName: "urlError"
                        visible: text.length > 0
                        text: formState.urlError
                        color: Material.color(Material.Red)
                    }
                }
                SwitchDelegate {
                    objectName: "autoUpdateSwitch"
                    Layout.fillWidth: true
                    text: Messages.text("autoUpdate")
                    checked: formState.autoUpdate
                    onToggled: if (checked !== formState.autoUpdate) formState.autoUpdate = checked
                }
                ColumnLayout {
                    objectName: "intervalBlock"
                    visible: formState.autoUpdate
                    Layout.fillWidth: true
                    TextField {
                        id: intervalField
                        objectName: "intervalField"
                        Layout.fillWidth: true
                        placeholderText: Messages.text("autoUpdateInterval")
                        maximumLength: formState.intervalMaxLength
                        inputMethodHints: Qt.ImhDigitsOnly
                        validator: RegularExpressionValidator { regularExpression: /[0-9]{0,10}/ }
                        text: formState.interval
                        onTextEdited: formState.interval = text
                    }
                    PlainLabel {
                        objectName: "intervalError"
                        visible: text.length > 0
                        text: formState.intervalError
                        color: Material.color(Material.Red)
                    }
                }
            }

            ItemDelegate {
                objectName: "fileRow"
                visible: formState.hasFileInfo
                Layout.fillWidth: true
                contentItem: ColumnLayout {
                    Label { text: Messages.text("profile"); font.pixelSize: 16 }
                    PlainLabel { objectName: "fileInfoText"; text: formState.fileInfoText; opacity: 0.8 }
                    RowLayout {
                        Button { objectName: "editContentButton"; flat: true; text: Messages.text("edit")
                                 onClicked: formState.editContent() }
                        Button { objectName: "uploadButton"; flat: true; text: Messages.text("upload")
                                 onClicked: formState.upload() }
                    }
                }
            }
        }
    }

    Button {
        objectName: "saveButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        highlighted: true
        text: Messages.text("save")
        onClicked: formState.save()
    }
    }
    }
}
