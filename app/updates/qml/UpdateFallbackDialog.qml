import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// When the desktop cannot open the download: the address as a QR code for another device and
// as text to copy.
Dialog {
    id: dialog
    objectName: "updateFallback"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 420, 460)
    modal: true
    closePolicy: Popup.CloseOnEscape
    visible: Updates.fallbackUrl !== ""
    onClosed: Updates.closeFallback()
    title: "Обновить Quillon"
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.background: Theme.surface
    Material.foreground: Theme.textPrimary

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            text: "Откройте ссылку на этом устройстве. На TV можно скачать пакет с телефона и передать его на телевизор."
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Rectangle {
            color: "white"
            implicitWidth: 220
            implicitHeight: 220
            Layout.alignment: Qt.AlignHCenter
            Image {
                objectName: "updateFallbackQr"
                anchors.fill: parent
                source: Updates.fallbackUrl !== "" ? "image://qr/" + encodeURIComponent(Updates.fallbackUrl) : ""
                sourceSize: Qt.size(220, 220)
                smooth: false
                Accessible.role: Accessible.Graphic
                Accessible.name: "QR-код ссылки"
            }
        }
        TextEdit {
            objectName: "updateFallbackUrl"
            text: Updates.fallbackUrl
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: Theme.textPrimary
            selectionColor: Theme.seed
            font.pixelSize: 13
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    footer: DialogButtonBox {
        Button {
            text: "Скопировать ссылку"
            flat: true
            // The dialog stays open.
            onClicked: Updates.copyFallback()
        }
        Button {
            text: "Закрыть"
            flat: true
            onClicked: dialog.close()
        }
    }
}
