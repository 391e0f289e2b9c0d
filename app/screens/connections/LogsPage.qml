// The application's kept log, newest on top: level chips filter it, the search looks in payloads and level
// names, and the save-as action exports every kept entry.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Screens.Connections

PageScaffold {
    id: page
    objectName: "logsPage"
    readonly property LogsPageState pageState: logsState
    title: Messages.text("logs")
    searchHandler: function(text) { logsState.query = text }
    onKeywordsChanged: keywords => logsState.keywords = keywords

    LogsPageState {
        id: logsState
        window: page.Window.window
    }

    actions: [
        ToolButton {
            objectName: "exportLogs"
            text: "\u2913"
            onClicked: logsState.exportFromPage()
        }
    ]
    floatingActionButton: Component {
        RoundButton {
            objectName: "followLogs"
            text: logsState.autoScrollToEnd ? "\u2298" : "\u2912"
            onClicked: logsState.autoScrollToEnd = !logsState.autoScrollToEnd
        }
    }

    function levelColor(level) {
        switch (level) {
        case "debug": return Theme.colors.outline || page.Material.foreground
        case "warning": return Theme.colors.tertiary || page.Material.foreground
        case "error": return Theme.colors.error || "red"
        case "silent": return Theme.colors.outlineVariant || page.Material.foreground
        default: return page.Material.foreground
        }
    }

    Item {
        anchors.fill: parent
        EmptyStateView {
            objectName: "logsEmpty"
            anchors.fill: parent
            visible: logsState.logs.length === 0
            label: Messages.text("nullTip", [Messages.text("logs")])
        }
        ScrollToEndView {
            anchors.fill: parent
            visible: logsState.logs.length > 0
            autoScrollToEnd: logsState.autoScrollToEnd
            onUserScroll: logsState.autoScrollToEnd = false
            ListView {
                objectName: "logList"
                anchors.fill: parent
                clip: true
                verticalLayoutDirection: ListView.BottomToTop
                model: logsState.logs
                ScrollBar.vertical: ScrollBar {}
                delegate: Column {
                    required property var modelData
                    width: ListView.view.width
                    padding: 16
                    spacing: 16
                    TextEdit {
                        objectName: "logPayload"
                        width: parent.width - 32
                        readOnly: true
                        selectByMouse: true
                        wrapMode: Text.Wrap
                        text: modelData.payload
                        font.pixelSize: 16
                        color: page.levelColor(modelData.level)
                    }
                    Item {
                        width: parent.width - 32
                        height: levelChip.height
                        Button {
                            id: levelChip
                            flat: true
                            text: modelData.level
                            onClicked: page.addKeyword(modelData.level)
                        }
                        PlainLabel {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.dateTime
                            font.pixelSize: 12
                            opacity: 0.7
                        }
                    }
                }
            }
        }
    }
}
