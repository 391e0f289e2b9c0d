// The gift card page: the code field with Check, and the last check's result card with Redeem.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Controls
import Tarvolen.Account.Help

Item {
    id: page
    objectName: "giftCardPage"
    // A GiftCardPageState.
    property QtObject giftCards

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(620, scroll.width - 40)
            x: (scroll.width - width) / 2
            y: 20
            spacing: 14
            Label { text: Messages.text("giftCards"); font.pixelSize: 22; font.bold: true }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: Messages.text("giftCardDescription")
                color: page.Material.hintTextColor
            }
            CommonCard {
                type: "filled"
                Layout.fillWidth: true
                insets: 20
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    TextField {
                        id: codeField
                        objectName: "giftCardCodeField"
                        Layout.fillWidth: true
                        placeholderText: "🎁  " + Messages.text("giftCardCode")
                        inputMethodHints: Qt.ImhPreferUppercase
                        text: page.giftCards ? page.giftCards.code : ""
                        onTextEdited: if (page.giftCards) page.giftCards.code = text
                        onAccepted: if (page.giftCards) page.giftCards.submit()
                        Accessible.name: Messages.text("giftCardCode")
                    }
                    Button {
                        objectName: "checkGiftCardButton"
                        highlighted: true
                        text: "🔍  " + Messages.text("checkGiftCard")
                        enabled: page.giftCards && page.giftCards.checkEnabled
                        onClicked: page.giftCards.check()
                    }
                }
            }
            CommonCard {
                objectName: "giftCardResult"
                visible: page.giftCards && page.giftCards.hasResult
                Layout.fillWidth: true
                insets: 20
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    RowLayout {
                        PlainLabel {
                            objectName: "giftCardResultIcon"
                            text: page.giftCards && page.giftCards.canRedeem ? "🎁" : "⊘"
                            color: page.giftCards && page.giftCards.canRedeem ? page.Material.color(Material.Green)
                                                                              : page.Material.color(Material.Red)
                        }
                        PlainLabel {
                            objectName: "giftCardResultTitle"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: page.giftCards ? page.giftCards.resultTitle : ""
                            font.pixelSize: 18
                            font.bold: true
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        visible: text.length > 0
                        textFormat: Text.PlainText
                        text: page.giftCards ? page.giftCards.resultDescription : ""
                    }
                    Repeater {
                        model: page.giftCards ? page.giftCards.previewLines : []
                        Label {
                            objectName: "giftCardPreviewLine"
                            required property string modelData
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            text: modelData
                        }
                    }
                    Label {
                        objectName: "giftCardReason"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        visible: text.length > 0
                        textFormat: Text.PlainText
                        text: page.giftCards ? page.giftCards.reason : ""
                        color: page.Material.color(Material.Red)
                    }
                    Button {
                        objectName: "redeemGiftCardButton"
                        highlighted: true
                        text: Messages.text("redeemGiftCard")
                        enabled: page.giftCards && page.giftCards.redeemEnabled
                        onClicked: page.giftCards.redeem()
                    }
                }
            }
        }
    }
}
