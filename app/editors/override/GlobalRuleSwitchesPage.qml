// The global rules of every profile, each with a switch: off skips the rule for this profile.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Editors.Override

PageScaffold {
    id: page
    objectName: "globalRuleSwitchesPage"
    property alias profileId: switches.profileId
    readonly property GlobalRuleSwitchesState pageState: switches
    title: switches.title

    GlobalRuleSwitchesState { id: switches }

    Item {
        anchors.fill: parent
        EmptyStateView {
            objectName: "rulesEmpty"
            anchors.fill: parent
            visible: switches.rows.length === 0
            label: switches.emptyText
        }
        ListView {
            objectName: "ruleSwitches"
            anchors.fill: parent
            anchors.margins: 16
            visible: switches.rows.length > 0
            clip: true
            model: switches.rows
            delegate: ItemDelegate {
                required property var modelData
                required property int index
                width: ListView.view.width
                onClicked: switches.toggle(index)
                contentItem: RowLayout {
                    PlainLabel {
                        Layout.fillWidth: true
                        text: modelData.text
                        font.family: "JetBrainsMono"
                        elide: Text.ElideRight
                    }
                    Switch { checked: modelData.on; onToggled: switches.toggle(index) }
                }
            }
        }
    }
}
