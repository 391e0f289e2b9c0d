// The User-Agent row: shown for information only; it has no action and a tap does nothing.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Controls

SettingsTile {
    objectName: "userAgentItem"
    title: Messages.text("userAgent")
    subtitle: Messages.text("defaultText")
}
