// The start-up error page: for a storage failure the kept-settings text and Retry; for any other failure
// "Init Failed" with the error, its trace and Copy Details.
import QtQuick
// Qualified: Material's attached properties only; the controls are the application's style.
import QtQuick.Controls.Material as M
import QtQuick.Controls
import Tarvolen.UiKit

Page {
    id: page
    objectName: "startupErrorPage"
    required property QtObject shell
    readonly property color errorColor: "#B3261E"
    readonly property color errorContainer: "#F9DEDC"

    header: ToolBar {
        objectName: "errorTitleBar"
        background: Rectangle {
            implicitHeight: 48
            color: page.shell.storageFailure ? M.Material.color(M.Material.Grey, M.Material.Shade100) : page.errorColor
        }
        PlainLabel {
            objectName: "errorTitle"
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            font.pixelSize: 20
            color: page.shell.storageFailure ? "#1C1B1F" : "white"
            text: page.shell.storageFailure ? (Messages.revision, Messages.text("preferencesReadFailed")) : "Init Failed"
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        Loader {
            width: scroll.availableWidth
            sourceComponent: page.shell.storageFailure ? storageBody : failureBody
        }
    }

    Component {
        id: storageBody
        Item {
            implicitHeight: storageColumn.implicitHeight + 48
            Column {
                id: storageColumn
                objectName: "storageBody"
                width: Math.min(parent.width - 48, 560)
                anchors.horizontalCenter: parent.horizontalCenter
                y: 24
                spacing: 24
                Label {
                    width: parent.width
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    text: (Messages.revision, Messages.text("preferencesReadPreserved"))
                }
                Button {
                    objectName: "retryButton"
                    visible: page.shell.canRetry
                    anchors.horizontalCenter: parent.horizontalCenter
                    highlighted: true
                    text: (Messages.revision, Messages.text("retry"))
                    onClicked: page.shell.retry()
                }
            }
        }
    }

    Component {
        id: failureBody
        Column {
            objectName: "failureBody"
            padding: 16
            spacing: 12
            Row {
                spacing: 12
                Label {
                    objectName: "reportIcon"
                    text: "\u26A0"
                    font.pixelSize: 32
                    color: page.errorColor
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    width: page.width - 32 - 44 - 12
                    wrapMode: Text.Wrap
                    font.bold: true
                    text: "The application encountered a critical error during startup and cannot continue."
                }
            }
            Label { text: "Error Details:"; font.bold: true; font.pixelSize: 16 }
            Rectangle {
                objectName: "errorBox"
                width: page.width - 32
                height: errorText.implicitHeight + 24
                radius: 8
                color: Qt.rgba(0.976, 0.871, 0.863, 0.5)
                border.color: Qt.rgba(0.702, 0.149, 0.118, 0.5)
                TextEdit {
                    id: errorText
                    objectName: "errorText"
                    x: 12; y: 12
                    width: parent.width - 24
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    text: page.shell.errorText
                }
            }
            Label { text: "Stack Trace:"; font.bold: true; font.pixelSize: 16 }
            Rectangle {
                objectName: "traceBox"
                width: page.width - 32
                height: traceText.implicitHeight + 24
                radius: 8
                color: "#EEEEEE"
                TextEdit {
                    id: traceText
                    objectName: "stackTrace"
                    x: 12; y: 12
                    width: parent.width - 24
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    font.family: "monospace"
                    font.pixelSize: 12
                    text: page.shell.stackTrace
                }
            }
            Item { width: 1; height: 80 }
        }
    }

    RoundButton {
        objectName: "copyDetails"
        visible: !page.shell.storageFailure
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        radius: 16
        padding: 16
        text: "Copy Details"
        // The copy icon is drawn: no font on the machine is sure to hold a copy glyph.
        contentItem: Row {
            spacing: 8
            Item {
                objectName: "copyIcon"
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    x: 4; y: 0; width: 11; height: 12; radius: 2
                    color: "transparent"; border.color: "white"; border.width: 2
                }
                Rectangle {
                    x: 0; y: 4; width: 11; height: 12; radius: 2
                    color: page.errorColor; border.color: "white"; border.width: 2
                }
            }
            Label {
                objectName: "copyDetailsText"
                text: "Copy Details"
                color: "white"
                font.bold: true
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            radius: 16
            color: page.errorColor
        }
        onClicked: page.shell.copyErrorDetails()
    }

    Label {
        id: copied
        objectName: "copiedMessage"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        padding: 12
        color: "white"
        background: Rectangle { color: "#323232"; radius: 4 }
        text: "Error details copied to clipboard"
        Timer { id: hide; interval: 4000; onTriggered: copied.visible = false }
    }

    Connections {
        target: page.shell
        function onDetailsCopied() { copied.visible = true; hide.restart() }
    }
}
