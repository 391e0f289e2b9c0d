// Holds the route it sits in: a navigator that asks (refusesPop) never pops that route directly. A pop request the
// route did not carry out — the Back key, or the navigator handing its refused pop over through requestPop() —
// waits for handler(context) and pops the route itself only when the answer is true and the guard is still shown.
// The handler answers a bool or a promise of one; the context is the guard.
import QtQuick

FocusScope {
    id: guard
    objectName: "popGuard"
    readonly property bool isPopGuard: true
    property var handler: null
    // Closures outlive the view: a late answer checks this, not the destroyed item.
    readonly property var life: ({ alive: true })

    // The route: the ancestor a navigator (a StackView) holds, or a route view's content.
    function routeItem() {
        for (let at = guard; at; at = at.parent) {
            const up = at.parent
            if (up && up.depth !== undefined && up.currentItem !== undefined && up.pop !== undefined)
                return at
            if (at.appRoute !== undefined)
                return at
        }
        return null
    }
    function navigatorOf(route) {
        return route && route.appRoute === undefined ? route.parent : null
    }
    // The route is the one on top and the guard is drawn.
    function shown() {
        if (!guard.life.alive || !guard.visible)
            return false
        const route = guard.routeItem()
        if (!route)
            return false
        const nav = guard.navigatorOf(route)
        if (nav)
            return nav.currentItem === route
        return !!route.appRoute && !route.appRoute.completed
    }
    // What a navigator asks before popping `route`.
    function refusesPop(route) { return guard.life.alive && guard.routeItem() === route }

    function popRoute() {
        const route = guard.routeItem()
        const nav = guard.navigatorOf(route)
        if (nav) {
            // A navigator with label bookkeeping pops through it, past its own guard check.
            if (nav.popRoute !== undefined)
                nav.popRoute()
            else
                nav.pop()
        } else if (route && route.appRoute) {
            route.appRoute.dismiss()
        }
    }
    // A pop request that was not carried out.
    function requestPop() {
        const life = guard.life
        let settled = false
        const answer = ok => {
            if (settled)
                return
            settled = true
            if (ok === true && life.alive && guard.shown())
                guard.popRoute()
        }
        const r = guard.handler ? guard.handler(guard) : false
        if (r && typeof r.then === "function")
            r.then(answer, () => answer(false))
        else
            answer(r)
    }

    Keys.onBackPressed: event => { event.accepted = true; guard.requestPop() }
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: guard.shown()
        onActivated: guard.requestPop()
    }
    Component.onDestruction: guard.life.alive = false
}
