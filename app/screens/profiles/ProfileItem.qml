// One profile card: its name, the subscription usage and the last-update text, and in its corner the menu, or a
// progress indicator while the profile updates. A tap makes it the current profile.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit

ItemDelegate {
    id: card
    objectName: "profileCard_" + profileId
    required property var profileId
    required property string title
    required property bool subscription
    required property bool selected
    required property bool updating
    required property string timeAgo
    required property bool hasUsage
    required property real usage
    required property string usageText
    property var pageState

    padding: 12
    highlighted: selected
    onClicked: pageState.select(profileId)

    background: Rectangle {
        radius: 12
        color: card.selected ? card.Material.accentColor : card.Material.background
        opacity: card.selected ? 0.25 : 1
        border.color: card.Material.dividerColor
    }

    contentItem: RowLayout {
        spacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Label {
                objectName: "profileTitle"
                Layout.fillWidth: true
                text: card.title
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 16
            }
            Item { implicitHeight: 8 }
            ColumnLayout {
                visible: card.subscription && card.hasUsage
                Layout.fillWidth: true
                spacing: 0
                ProgressBar { Layout.fillWidth: true; implicitHeight: 6; value: card.usage }
                Item { implicitHeight: 8 }
                Label { text: card.usageText; font.pixelSize: 12; opacity: 0.8 }
                Item { implicitHeight: 4 }
            }
            ProfileTimeAgoText { text: card.timeAgo }
        }
        Item {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            BusyIndicator {
                anchors.fill: parent
                visible: card.updating
                running: visible
            }
            ToolButton {
                objectName: "profileMenuButton"
                anchors.fill: parent
                visible: !card.updating
                text: "\u22ee"
                Accessible.name: Messages.text("more")
                onClicked: menu.popup()
            }
            Menu {
                id: menu
                Instantiator {
                    model: card.pageState ? card.pageState.menuEntries(card.profileId) : []
                    delegate: MenuItem {
                        required property var modelData
                        text: modelData.text
                        onTriggered: card.openEntry(modelData)
                    }
                    onObjectAdded: (index, object) => menu.insertItem(index, object)
                    onObjectRemoved: (index, object) => menu.removeItem(object)
                }
            }
        }
    }

    function openEntry(entry) {
        if (entry.key === "edit") {
            Sheets.showPageOrSheet(Qt.resolvedUrl("ProfileFormPage.qml"), { profileId: profileId }, 0, false,
                                   function() {})
        } else if (entry.key === "preview") {
            Sheets.showPageOrSheet(Qt.resolvedUrl("ProfilePreviewPage.qml"), { profileId: profileId }, 0, true,
                                   function() {})
        } else if (entry.key === "more") {
            moreMenu.entries = entry.children
            moreMenu.popup()
        } else {
            pageState.runMenuEntry(profileId, entry.key)
        }
    }

    function openMoreEntry(key) {
        if (key === "override")
            Sheets.showPageOrSheet("qrc:/qt/qml/Tarvolen/Editors/Override/ProfileOverridePage.qml",
                                   { profileId: profileId }, 0, true, function() {})
        else
            pageState.runMenuEntry(profileId, key)
    }

    Menu {
        id: moreMenu
        property var entries: []
        Repeater {
            model: moreMenu.entries
            delegate: MenuItem {
                required property var modelData
                text: modelData.text
                onTriggered: card.openMoreEntry(modelData.key)
            }
        }
    }
}
