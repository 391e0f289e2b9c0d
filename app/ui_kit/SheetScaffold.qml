// The frame of content shown as a page, a bottom sheet or a side sheet: a title bar suited to each (a close or
// back button placed by SheetLayout), then the body. In a bottom sheet the header is a drag handle and a 48-high
// bar; with bodyScrollsUnderHeader it floats over the body, translucent and blurred once the body scrolled more
// than 6 under it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qt5Compat.GraphicalEffects
import Tarvolen.UiKit

Item {
    id: sheet
    objectName: "sheetScaffold"
    property string title
    property bool bodyScrollsUnderHeader: false
    // Objects {icon, onPressed}.
    property var actions: []
    // A function, or undefined to pop the route.
    property var backHandler
    // The body; a Flickable body reports its scroll offset for the header.
    default property Item body

    // The nearest scope, looked up again when the frame moves (none: a page).
    property SheetScope scope: null
    onParentChanged: scope = SheetLayout.scopeOf(sheet)
    readonly property int type: scope ? scope.type : SheetType.Page
    // Nothing to go back to: sheets open one route each.
    property bool canGoBack: false
    readonly property bool closeMode: SheetLayout.closeMode(type, scope ? scope.hasCloseHandler : false, canGoBack)
    readonly property string buttonPlace: SheetLayout.buttonPlace(type, closeMode, actions.length > 0)
    property bool scrolledUnder: false
    readonly property bool isBottom: type === SheetType.BottomSheet

    readonly property bool pushedPage: type === SheetType.Page && scope !== null && scope.hasCloseHandler
    function pressSheetButton() {
        if (pushedPage && typeof backHandler !== "function") {
            PopGuards.leaveRoute(sheet)
            return
        }
        if (closeMode) AppDialogs.closeSheet(sheet, undefined)
        else if (typeof backHandler === "function") backHandler()
        else AppDialogs.closeSheet(sheet, undefined)
    }

    Component {
        id: titleBar
        Item {
            objectName: "sheetTitleBar"
            height: sheet.isBottom ? 48 : 56
            Rectangle {
                anchors.fill: parent
                visible: !sheet.isBottom
                color: sheet.Material.background
            }
            Row {
                id: leadingRow
                x: sheet.isBottom ? 4 : 8
                height: parent.height
                SheetButton {
                    visible: sheet.buttonPlace === "leading" || sheet.pushedPage
                    objectName: sheet.closeMode ? "sheetCloseButton" : "sheetBackButton"
                    text: sheet.closeMode ? "\u2715" : "\u2190"
                    Accessible.name: Messages.text(sheet.closeMode ? "close" : "back")
                    tonal: sheet.isBottom
                    onClicked: sheet.pressSheetButton()
                }
            }
            Label {
                objectName: "sheetTitle"
                x: leadingRow.x + leadingRow.width + 12
                width: trailingRow.x - x - 8
                anchors.verticalCenter: parent.verticalCenter
                text: sheet.title
                elide: Text.ElideRight
                font.pixelSize: sheet.isBottom ? 18 : 22
            }
            Row {
                id: trailingRow
                objectName: "sheetActions"
                anchors.right: parent.right
                anchors.rightMargin: sheet.isBottom ? 4 + 8 : 8
                height: parent.height
                spacing: 4
                Repeater {
                    model: sheet.actions
                    delegate: SheetButton {
                        required property var modelData
                        objectName: "sheetAction"
                        text: modelData.icon
                        tonal: sheet.isBottom
                        onClicked: if (modelData.onPressed) modelData.onPressed()
                    }
                }
                SheetButton {
                    visible: sheet.buttonPlace === "trailing"
                    objectName: "sheetCloseButton"
                    text: "\u2715"
                    Accessible.name: Messages.text("close")
                    tonal: sheet.isBottom
                    onClicked: sheet.pressSheetButton()
                }
            }
        }
    }

    // Page and side sheet: the page frame with this title bar.
    PageScaffold {
        id: pageFrame
        visible: !sheet.isBottom
        anchors.fill: parent
        appBar: sheet.isBottom ? null : titleBar
        title: sheet.title
        routeButton: false
    }

    // Bottom sheet: rounded top corners, the header over or above the body.
    Item {
        id: bottomFrame
        objectName: "bottomSheetFrame"
        visible: sheet.isBottom
        anchors.fill: parent
        clip: true
        Item {
            id: bottomBody
            objectName: "bottomSheetBody"
            y: sheet.bodyScrollsUnderHeader ? 0 : header.height
            width: parent.width
            height: parent.height - y
        }
        ShaderEffectSource {
            id: underHeader
            visible: false
            sourceItem: bottomBody
            sourceRect: Qt.rect(0, 0, header.width, header.height)
            live: true
        }
        Item {
            id: header
            objectName: "bottomSheetHeader"
            width: parent.width
            height: 6 + 4 + headerBar.height + 6
            readonly property bool translucent: sheet.bodyScrollsUnderHeader && sheet.scrolledUnder
            GaussianBlur {
                objectName: "headerBlur"
                anchors.fill: parent
                visible: header.translucent
                source: underHeader
                radius: 10
                samples: 21
                deviation: 5
            }
            Rectangle {
                objectName: "headerBackground"
                anchors.fill: parent
                color: sheet.Material.dialogColor
                opacity: header.translucent ? 0.6 : 1
            }
            Rectangle {
                objectName: "dragHandle"
                y: 6
                width: 28
                height: 4
                radius: 2
                anchors.horizontalCenter: parent.horizontalCenter
                color: sheet.Material.hintTextColor
            }
            Loader {
                id: headerBar
                x: 4
                y: 10
                width: parent.width - 8
                sourceComponent: sheet.isBottom ? titleBar : null
            }
        }
    }

    function place() {
        if (!body) return
        body.parent = sheet.isBottom ? bottomBody : pageFrame.bodyItem
        body.anchors.fill = body.parent
    }
    onBodyChanged: place()
    onIsBottomChanged: place()
    Component.onCompleted: { scope = SheetLayout.scopeOf(sheet); place() }
    Connections {
        target: sheet.body instanceof Flickable ? sheet.body : null
        ignoreUnknownSignals: true
        function onContentYChanged() {
            sheet.scrolledUnder = SheetLayout.scrolledUnder(sheet.body.contentY - sheet.body.originY)
        }
    }
}
