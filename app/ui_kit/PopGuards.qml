// What a navigator asks before a pop: the PopGuard holding a route, and the guarded pop itself.
pragma Singleton
import QtQuick
import Tarvolen.UiKit

QtObject {
    // The guard inside `route` that holds it, or null.
    function guardOf(route) {
        const visit = at => {
            const kids = at ? at.children : []
            for (let i = 0; i < kids.length; ++i) {
                const k = kids[i]
                if (k.isPopGuard === true && k.refusesPop(route))
                    return k
                const deeper = visit(k)
                if (deeper)
                    return deeper
            }
            return null
        }
        return visit(route)
    }
    // Back from content pushed as a route (`item` inside it): the guard holding the route decides, else the route
    // pops without a result.
    function leaveRoute(item) {
        const scope = SheetLayout.scopeOf(item)
        const guard = scope ? guardOf(scope) : null
        if (guard) guard.requestPop()
        else AppDialogs.closeSheet(item, undefined)
    }
    // A back request to a StackView: a guarded top route stays and its guard has the request; else the top goes
    // when there is one below it. True when a route was popped.
    function maybePop(navigator) {
        const top = navigator ? navigator.currentItem : null
        if (!top)
            return false
        const guard = guardOf(top)
        if (guard) {
            guard.requestPop()
            return false
        }
        if (navigator.depth <= 1)
            return false
        navigator.pop()
        return true
    }
}
