// The standard frame of the application's dialogs: title, a content area that scrolls when too tall, and a
// wrapping row of buttons aligned right. At most 360 wide; at most the view's height minus 40, capped at 500 and
// never under 160 (DialogLayout), followed at once when the window is resized.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Item {
    id: frame
    objectName: "commonDialog"
    property string title
    // The content, laid out at the frame's inner width.
    default property alias content: body.data
    // The buttons in the order shown; none or empty: no button row and no gap above it.
    property list<Item> actions
    // Space around the content's scroll area (none by default).
    property real contentLeftPadding: 0
    property real contentRightPadding: 0
    property real contentTopPadding: 0
    property real contentBottomPadding: 0
    // Drawn on a frame of the caller's (AppDialog's frosted frame) instead of the plain panel.
    property bool framed: false

    readonly property real viewWidth: Window.width
    readonly property real viewHeight: Window.height
    readonly property real maxHeight: DialogLayout.maxHeight(viewHeight)
    readonly property bool hasActions: actions.length > 0
    readonly property real innerWidth: width - 22 - 22
    readonly property real contentHeight: body.childrenRect.height
    // The dialog keeps the toolkit's inset of 40 from the window's side edges.
    implicitWidth: Math.max(0, Math.min(DialogLayout.maxWidth, viewWidth - 80))
    implicitHeight: Math.min(maxHeight, naturalHeight)
    readonly property real naturalHeight: 20 + titleLabel.height + 14 + contentTopPadding + contentHeight
                                          + contentBottomPadding + actionsBlock + 16
    readonly property real actionsBlock: hasActions ? 16 + actionArea.height : 0

    Rectangle {
        objectName: "dialogPanel"
        visible: !frame.framed
        anchors.fill: parent
        radius: 28
        color: frame.Material.dialogColor
        border.color: Qt.rgba(1, 1, 1, frame.Material.theme === Material.Dark ? 0.14 : 0.82)
    }

    Label {
        id: titleLabel
        objectName: "dialogTitle"
        x: 22
        y: 20
        width: frame.innerWidth
        text: frame.title
        wrapMode: Text.Wrap
        font.pixelSize: 22
        lineHeight: 28
        lineHeightMode: Text.FixedHeight
    }

    Flickable {
        id: scroll
        objectName: "dialogScroll"
        x: 22 + frame.contentLeftPadding
        y: titleLabel.y + titleLabel.height + 14 + frame.contentTopPadding
        width: frame.innerWidth - frame.contentLeftPadding - frame.contentRightPadding
        height: Math.max(0, frame.height - y - frame.contentBottomPadding - frame.actionsBlock - 16)
        clip: true
        contentWidth: width
        contentHeight: frame.contentHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: scroll.contentHeight > scroll.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
        Item {
            id: body
            objectName: "dialogBody"
            width: scroll.width
            height: childrenRect.height
        }
    }

    Item {
        id: actionArea
        objectName: "dialogActions"
        visible: frame.hasActions
        x: 22
        y: frame.height - 16 - height
        width: frame.innerWidth
        height: 0
    }

    // Scrolls the content so that `item` (inside it) is in view.
    function scrollIntoView(item) {
        const p = item.mapToItem(body, 0, 0)
        const maxY = Math.max(0, scroll.contentHeight - scroll.height)
        if (p.y < scroll.contentY)
            scroll.contentY = Math.min(maxY, p.y)
        else if (p.y + item.height > scroll.contentY + scroll.height)
            scroll.contentY = Math.min(maxY, p.y + item.height - scroll.height)
    }

    // Buttons in order, each line filled as far as it goes and aligned right, 8 apart, lines 8 apart.
    function layoutActions() {
        const items = []
        for (let i = 0; i < actions.length; ++i) {
            actions[i].parent = actionArea
            items.push(actions[i])
        }
        const rows = DialogLayout.wrapRows(items.map(b => b.implicitWidth), actionArea.width, 8)
        let y = 0
        for (const row of rows) {
            let lineHeight = 0
            let x = actionArea.width
            for (let k = row.length - 1; k >= 0; --k) {
                const b = items[row[k]]
                b.width = b.implicitWidth
                x -= b.width
                b.x = x
                b.y = y
                x -= 8
                lineHeight = Math.max(lineHeight, b.implicitHeight)
            }
            for (const k of row) items[k].height = lineHeight
            y += lineHeight + 8
        }
        actionArea.height = rows.length > 0 ? y - 8 : 0
    }
    onActionsChanged: Qt.callLater(layoutActions)
    onWidthChanged: Qt.callLater(layoutActions)
    Component.onCompleted: layoutActions()
}
