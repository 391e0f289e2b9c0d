// A name from outside drawn with every emoji in the application's colour emoji font and the rest in its own
// style. The text reaches the rich text escaped, so markup in a name shows as its characters.
import QtQuick
import Tarvolen.Controls

Text {
    id: root
    objectName: "emojiText"
    property string plainText
    textFormat: Text.RichText
    text: ControlsLogic.emojiRichText(plainText)
    elide: Text.ElideRight
}
