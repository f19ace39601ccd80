import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The offer of a newer build, opened by the prompt at a quiet moment; both buttons answer it
// and snooze the offer.
Dialog {
    id: dialog
    objectName: "updatePrompt"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 420, 460)
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: Updates.prompt.open
    // The custom header draws it; screen readers read it as the dialog's name.
    title: "Доступно обновление Quillon"
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.background: Theme.surface
    Material.foreground: Theme.textPrimary

    header: ColumnLayout {
        spacing: 8
        Image {
            source: "icons/system_update.svg"
            sourceSize: Qt.size(32, 32)
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 24
            Accessible.ignored: true
        }
        Label {
            objectName: "updatePromptTitle"
            text: "Доступно обновление Quillon"
            font.pixelSize: 20
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
        }
    }

    Label {
        objectName: "updatePromptText"
        width: parent.width
        text: Updates.prompt.text
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        Button {
            objectName: "updatePromptLater"
            text: "Позже"
            flat: true
            onClicked: Updates.prompt.answer(false)
        }
        Button {
            objectName: "updatePromptOpen"
            text: Updates.prompt.button
            highlighted: true
            onClicked: Updates.prompt.answer(true)
        }
    }
}
