import QtQuick
import QtQuick.Controls.Material

// The app root: the dark Material theme in the app's colours and font, and its only screen.
// It keeps no state; the screen's controller does.
Pane {
    id: app
    objectName: "quillonApp"
    readonly property string title: "Quillon"

    padding: 0
    font.family: Theme.fontFamily
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.primary: Theme.surface
    Material.background: Theme.background
    Material.foreground: Theme.textPrimary

    background: Rectangle {
        color: Theme.background
        Behavior on color { ColorAnimation { duration: Theme.animationDuration } }
    }

    HomeScreen {
        anchors.fill: parent
    }
}
