import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Мои устройства": the account's devices; every other device can be signed out. `devices`
// is a DevicesState, which keeps the list, the revocations and the error.
Dialog {
    id: dialog
    objectName: "devicesDialog"
    required property var devices
    signal answered()

    title: "Мои устройства"
    modal: true
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    Material.background: Theme.surface
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 520, 520)
    onClosed: answered()

    ColumnLayout {
        width: parent.width
        spacing: 4
        Label {
            objectName: "devicesError"
            visible: dialog.devices.error.length > 0
            text: dialog.devices.error
            color: "#FFC107"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Repeater {
            model: dialog.devices.rows
            RowLayout {
                required property var modelData
                objectName: "device-" + modelData.id
                Layout.fillWidth: true
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: modelData.title; font.weight: Font.DemiBold; Layout.fillWidth: true; elide: Text.ElideRight }
                    Label { text: modelData.subtitle; color: Theme.textSecondary; font.pixelSize: 13 }
                }
                ToolButton {
                    visible: !modelData.current && !modelData.revoking
                    icon.source: "icons/logout.svg"
                    Accessible.name: "Выйти на этом устройстве · " + modelData.title
                    ToolTip.visible: hovered
                    ToolTip.text: "Выйти на этом устройстве"
                    onClicked: dialog.devices.revokeDevice(modelData.id)
                }
                BusyIndicator {
                    visible: modelData.revoking
                    running: visible
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                }
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            text: "Закрыть"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: dialog.close()
        }
    }
}
