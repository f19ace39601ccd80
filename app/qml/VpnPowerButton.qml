import QtQuick
import Quillon
import QtQuick.Controls.Material

// The round power button with its ring. Without a press action (pressable false) it is
// disabled; the label is its tooltip and what assistive technology reads.
Item {
    id: button
    property bool connected: false
    property bool busy: false
    property bool transitional: false
    property string label: ""
    property bool pressable: true
    // The platform asked for no motion: every duration is zero and no spinner turns.
    property bool reducedMotion: false
    signal pressed()

    readonly property color accent: Theme.seed
    readonly property int duration: reducedMotion ? 0 : 520
    implicitWidth: 132
    implicitHeight: 132

    ConnectionRing {
        id: ring
        anchors.fill: parent
        accent: button.accent
        progress: button.busy || button.transitional ? 0.78 : (button.connected ? 1 : 0)
        Behavior on progress { NumberAnimation { duration: button.duration; easing.type: Easing.InOutQuad } }
    }

    RoundButton {
        id: face
        objectName: "vpnPowerButton"
        anchors.centerIn: parent
        width: parent.width - 24
        height: width
        enabled: button.pressable
        scale: button.busy || button.transitional ? 0.89 : 1
        Behavior on scale { NumberAnimation { duration: button.duration; easing.type: Easing.InOutQuad } }
        Material.background: button.connected ? button.accent : "#16212F"
        Material.elevation: button.connected ? 8 : 2
        Accessible.name: button.label
        Accessible.role: Accessible.Button
        ToolTip.visible: hovered
        ToolTip.text: button.label
        onClicked: button.pressed()

        icon.source: "icons/power.svg"
        icon.width: 40
        icon.height: 40
        icon.color: button.connected ? "#0B1220" : button.accent
        display: button.busy && !button.reducedMotion ? AbstractButton.TextOnly : AbstractButton.IconOnly

        BusyIndicator {
            anchors.centerIn: parent
            width: 44
            height: 44
            running: button.busy && !button.reducedMotion
            visible: running
            Material.accent: button.connected ? "#0B1220" : button.accent
        }
    }

    // The glow of a connected button.
    Rectangle {
        anchors.centerIn: face
        width: face.width + 16
        height: width
        radius: width / 2
        color: "transparent"
        border.color: Qt.rgba(button.accent.r, button.accent.g, button.accent.b, 0.25)
        border.width: 6
        visible: button.connected
        z: -1
    }
}
