import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The home screen: an app bar with the VLESS / WireGuard selector and the settings, and the
// chosen tab. Until start-up has finished only a progress indicator shows.
Item {
    id: home
    objectName: "homeScreen"

    BusyIndicator {
        objectName: "startProgress"
        anchors.centerIn: parent
        running: !Home.ready
        visible: running
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: Home.ready

        ToolBar {
            Layout.fillWidth: true
            Material.background: Theme.background
            Material.elevation: 0
            ColumnLayout {
                anchors.fill: parent
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Label {
                        objectName: "appTitle"
                        text: "Quillon"
                        font.pixelSize: 22
                        font.weight: Font.Bold
                        Layout.fillWidth: true
                    }
                    ToolButton {
                        objectName: "settingsButton"
                        icon.source: "icons/settings.svg"
                        Accessible.name: "Настройки"
                        ToolTip.visible: hovered
                        ToolTip.text: "Настройки"
                        onClicked: settings.open()
                    }
                }
                TabBar {
                    id: tabs
                    objectName: "tabSelector"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: Math.min(home.width - 32, 360)
                    Layout.bottomMargin: 8
                    currentIndex: Home.wireGuardTab ? 1 : 0
                    TabButton { text: "VLESS"; onClicked: Home.wireGuardTab = false }
                    TabButton { text: "WireGuard"; onClicked: Home.wireGuardTab = true }
                }
            }
        }

        // With a tray both tabs stay alive (the tray mirrors the WireGuard page at all times);
        // without one only the chosen tab is built.
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Home.wireGuardTab ? 1 : 0
            Loader {
                active: Home.trayAvailable || !Home.wireGuardTab
                sourceComponent: VlessTab {
                    animationsRunning: !Home.wireGuardTab
                    onOpenWireGuard: Home.wireGuardTab = true
                }
            }
            Loader {
                objectName: "wireGuardTab"
                active: Home.trayAvailable || Home.wireGuardTab
                sourceComponent: Item {}
            }
        }
    }

    SettingsSheet { id: settings }
    HomeDialogs { anchors.fill: parent }

    // The update prompt waits for a quiet moment: start-up done, nothing busy, no connect
    // settling, the window shown and no page over the home screen.
    Binding {
        target: Updates
        property: "mayAppear"
        value: Home.ready && !Home.busy && Home.status !== "connecting" && Home.status !== "reconnecting"
    }
    Binding { target: Updates; property: "onTop"; value: !Store.open }
    // Shown and not put away by the platform: both prompts wait for it.
    readonly property bool inForeground: home.Window.window !== null && home.Window.window.visible
                                         && Qt.application.state !== Qt.ApplicationSuspended && Qt.application.state !== Qt.ApplicationHidden
    Binding { target: Updates; property: "foreground"; value: home.inForeground }
    UpdatePromptDialog {}
    UpdateFallbackDialog {}
    TariffScreen {}

    // The marketing offer: same moment rules as the update prompt, and its own failed-checkout note.
    Binding { target: VipDay; property: "onTop"; value: !Store.open && !Updates.prompt.open }
    Binding { target: VipDay; property: "foreground"; value: home.inForeground }
    VipDayDialog {}
    ToolTip {
        objectName: "vipDayMessage"
        parent: Overlay.overlay
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height - 32 : 0
        visible: VipDay.message !== ""
        text: VipDay.message
    }
    AccountDialogs { anchors.fill: parent }
}
