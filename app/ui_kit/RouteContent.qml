// Creates a route's content (a Component or a URL) with its initial properties inside a sheet scope whose close
// function pops the route.
import QtQuick
import Tarvolen.UiKit

SheetScope {
    id: scope
    objectName: "routeScope"
    property QtObject appRoute
    property var content
    property var contentProperties: ({})
    property Item item: null
    implicitWidth: item ? item.implicitWidth : 0
    implicitHeight: item ? item.implicitHeight : 0

    Component.onCompleted: {
        closeHandler = function(result) { if (scope.appRoute) scope.appRoute.pop(result) }
        const component = (typeof content === "object" && content && content.createObject)
            ? content : Qt.createComponent(content)
        if (component.status === Component.Error) {
            console.warn("route content:", component.errorString())
            return
        }
        item = component.createObject(scope, contentProperties || {})
        if (item) {
            item.width = Qt.binding(() => scope.width)
            item.height = Qt.binding(() => scope.height)
        }
    }
}
