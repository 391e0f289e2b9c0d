// A text that, when cut (it has a line limit and does not fit), shows its whole text in a tooltip on a long press.
import QtQuick
import QtQuick.Controls

Text {
    id: root
    objectName: "overflowTooltipText"
    elide: maximumLineCount > 0 && maximumLineCount < 10000 ? Text.ElideRight : Text.ElideNone
    wrapMode: maximumLineCount > 1 && maximumLineCount < 10000 ? Text.Wrap : Text.NoWrap
    textFormat: Text.PlainText
    readonly property bool overflowing: maximumLineCount > 0 && maximumLineCount < 10000 && truncated
    readonly property alias tipShown: tip.visible

    TapHandler {
        enabled: root.overflowing
        onLongPressed: tip.open()
    }
    ToolTip {
        id: tip
        objectName: "overflowTip"
        text: root.text
        timeout: 3000
    }
}
