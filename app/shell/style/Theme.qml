// The root theme's values for the views and for the controls of our style: the scheme roles (set by the root
// frame), the Material 3 type scale and the shapes and fills of the theme table (cards, dialogs, sheets, buttons,
// fields, menus, dividers).
pragma Singleton
import QtQuick

QtObject {
    property var colors: ({})
    property bool dark: false
    // The height of the window's own title bar: routes open below it, never over the window controls.
    property real windowTop: 0

    function alpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }
    readonly property color surface: colors.surface !== undefined ? colors.surface : "#F2F5FB"
    readonly property color surfaceContainerHigh: colors.surfaceContainerHigh !== undefined ? colors.surfaceContainerHigh : "#E7ECF5"
    readonly property color outlineVariant: colors.outlineVariant !== undefined ? colors.outlineVariant : "#C9D2E0"
    readonly property color primary: colors.primary !== undefined ? colors.primary : "#356FF6"
    // "on" names would read as signal handlers in QML: the scheme's on-primary and on-surface are content colours.
    readonly property color contentOnPrimary: colors.onPrimary !== undefined ? colors.onPrimary : "#FFFFFF"
    readonly property color primaryContainer: colors.primaryContainer !== undefined ? colors.primaryContainer : primary
    readonly property color contentOnPrimaryContainer: colors.onPrimaryContainer !== undefined
                                                       ? colors.onPrimaryContainer
                                                       : colors.primaryContainer !== undefined ? contentOnSurface
                                                                                               : contentOnPrimary
    readonly property color contentOnSurface: colors.onSurface !== undefined ? colors.onSurface : "#071021"
    readonly property color shadowColor: colors.shadow !== undefined ? colors.shadow : "#000000"
    // The glass fill: white at 68 % by day, the high surface container at 72 % by night.
    readonly property color glassFill: dark ? alpha(surfaceContainerHigh, 0.72) : Qt.rgba(1, 1, 1, 0.68)

    // Shadows: the scheme's shadow colour at the table's opacity, blurred (a Gaussian of sigma blur / 2) and
    // moved down. Cards and dialogs have no elevation: a soft shadow close under them; a menu's elevation of 8
    // spreads twice that and drops half.
    component ShadowStyle: QtObject {
        required property color base
        required property real opacity
        property real elevation: 0
        property real blur: 2 * elevation
        property real offsetY: elevation / 2
        readonly property color color: Qt.rgba(base.r, base.g, base.b, opacity)
    }
    readonly property QtObject card: QtObject {
        readonly property real radius: 24
        readonly property color border: Qt.rgba(1, 1, 1, dark ? 0.12 : 0.78)
        readonly property ShadowStyle shadow: ShadowStyle { base: shadowColor; opacity: 0.12; blur: 16; offsetY: 4 }
    }
    readonly property QtObject dialog: QtObject {
        readonly property real radius: 28
        readonly property color background: dark ? alpha(surfaceContainerHigh, 0.90) : Qt.rgba(1, 1, 1, 0.88)
        readonly property color border: Qt.rgba(1, 1, 1, dark ? 0.14 : 0.82)
        readonly property ShadowStyle shadow: ShadowStyle { base: shadowColor; opacity: 0.18; blur: 24; offsetY: 8 }
    }
    readonly property real sheetRadius: 28
    readonly property QtObject segmented: QtObject {
        readonly property real radius: 18
        readonly property color selected: alpha(primaryContainer, 0.82)
        readonly property color unselected: glassFill
        readonly property color border: outlineVariant
        readonly property size padding: Qt.size(16, 10)
        readonly property size minimum: Qt.size(48, 40)
    }
    readonly property QtObject filledButton: QtObject {
        readonly property real radius: 18
        readonly property size padding: Qt.size(18, 11)
        readonly property size minimum: Qt.size(48, 44)
    }
    readonly property QtObject outlinedButton: QtObject {
        readonly property real radius: 18
        readonly property color border: Qt.rgba(1, 1, 1, dark ? 0.14 : 0.76)
    }
    readonly property QtObject textButton: QtObject {
        readonly property real radius: 18
        readonly property size padding: Qt.size(16, 10)
        readonly property size minimum: Qt.size(44, 42)
    }
    readonly property QtObject iconButton: QtObject {
        readonly property real radius: 16
        readonly property size minimum: Qt.size(42, 42)
    }
    readonly property QtObject field: QtObject {
        readonly property real radius: 18
        readonly property size padding: Qt.size(16, 14)
        readonly property color border: outlineVariant
        readonly property color focusedBorder: primary
        readonly property real focusedWidth: 1.4
    }
    readonly property QtObject menu: QtObject {
        readonly property real radius: 20
        readonly property color background: dark ? alpha(surfaceContainerHigh, 0.96) : Qt.rgba(1, 1, 1, 0.96)
        readonly property ShadowStyle shadow: ShadowStyle { base: shadowColor; opacity: 0.16; elevation: 8 }
    }
    readonly property QtObject divider: QtObject {
        readonly property color color: alpha(outlineVariant, 0.72)
        readonly property real thickness: 0.8
    }

    // Material 3 type scale: pixel size, line height, weight.
    component TypeStyle: QtObject {
        required property real size
        required property real lineHeight
        required property int weight
    }
    readonly property TypeStyle displayLarge: TypeStyle { size: 57; lineHeight: 64; weight: Font.Normal }
    readonly property TypeStyle displayMedium: TypeStyle { size: 45; lineHeight: 52; weight: Font.Normal }
    readonly property TypeStyle displaySmall: TypeStyle { size: 36; lineHeight: 44; weight: Font.Normal }
    readonly property TypeStyle headlineLarge: TypeStyle { size: 32; lineHeight: 40; weight: Font.Normal }
    readonly property TypeStyle headlineMedium: TypeStyle { size: 28; lineHeight: 36; weight: Font.Normal }
    readonly property TypeStyle headlineSmall: TypeStyle { size: 24; lineHeight: 32; weight: Font.Normal }
    readonly property TypeStyle titleLarge: TypeStyle { size: 22; lineHeight: 28; weight: Font.Normal }
    readonly property TypeStyle titleMedium: TypeStyle { size: 16; lineHeight: 24; weight: Font.Medium }
    readonly property TypeStyle titleSmall: TypeStyle { size: 14; lineHeight: 20; weight: Font.Medium }
    readonly property TypeStyle bodyLarge: TypeStyle { size: 16; lineHeight: 24; weight: Font.Normal }
    readonly property TypeStyle bodyMedium: TypeStyle { size: 14; lineHeight: 20; weight: Font.Normal }
    readonly property TypeStyle bodySmall: TypeStyle { size: 12; lineHeight: 16; weight: Font.Normal }
    readonly property TypeStyle labelLarge: TypeStyle { size: 14; lineHeight: 20; weight: Font.Medium }
    readonly property TypeStyle labelMedium: TypeStyle { size: 12; lineHeight: 16; weight: Font.Medium }
    readonly property TypeStyle labelSmall: TypeStyle { size: 11; lineHeight: 16; weight: Font.Medium }
}
