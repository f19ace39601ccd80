pragma Singleton
import QtQuick

// The app's colours, font and motion, in one place for every screen.
QtObject {
    readonly property color seed: "#5CE6C1"
    readonly property color surface: "#131C2A"
    readonly property color background: "#0B1220"
    readonly property color textPrimary: "#E6EDF5"
    readonly property color textSecondary: "#9AA8BA"
    readonly property string fontFamily: "Manrope"
    // How long a change of theme colours takes.
    readonly property int animationDuration: 200
}
