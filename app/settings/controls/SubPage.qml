// The page an OpenTileAction opens from the tools and settings pages: a PageScaffold with the title, the
// title-bar actions and the body.
import QtQuick
import Tarvolen.UiKit

PageScaffold {
    objectName: "subPage"
}
