pragma Singleton
import QtQuick

// The app's colours, font and motion, in one place for every screen.
QtObject {
    readonly property color seed: "#5CE6C1"
    readonly property color surface: "#131C2A"
    readonly property color background: "#0B1220"
    readonly property color textPrimary: "#E6EDF5"
    readonly property color textSecondary: "#9AA8BA"
    // The home screen's tones: error banners and texts, and warnings of stale data.
    readonly property color errorTone: "#432D30"
    readonly property color error: "#FFB4AB"
    readonly property color amber: "#F5C26B"
    readonly property string fontFamily: "Manrope"
    // How long a change of theme colours takes.
    readonly property int animationDuration: 200
}
