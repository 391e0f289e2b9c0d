// A label for text that comes from outside (the panel, a subscription, a node, the core): drawn as the characters
// it holds, never as markup, so a tag in it neither styles the text nor makes the label fetch a picture.
import QtQuick
import QtQuick.Controls

Label {
    textFormat: Text.PlainText
}
