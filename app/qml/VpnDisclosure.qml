import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// How Quillon uses data: asked before the first connection. Only "Разрешить и продолжить"
// answers true; a tap outside does not close it.
Dialog {
    id: dialog
    objectName: "vpnDisclosure"
    signal answered(bool accepted)
    property bool _answered: false

    title: "Как Quillon использует данные"
    modal: true
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    Material.background: Theme.surface
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 560, 560)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : 600)

    function answer(value) {
        if (_answered) return
        _answered = true
        answered(value)
        close()
    }
    onClosed: answer(false)

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 12
            Repeater {
                model: [
                    "VPN направляет сетевой трафик устройства через выбранный вами сервер. Этот сервер обрабатывает IP-адрес подключения и передаваемый трафик, чтобы установить соединение.",
                    "При входе в аккаунт Quillon сервис обрабатывает email, сведения об устройствах, объём трафика и срок доступа для авторизации, учёта тарифа и уведомлений о доступе.",
                    "Если вы добавляете стороннюю подписку, её провайдер обрабатывает подключение по своим правилам. Подписки сохраняются на устройстве. Для их использования вход в аккаунт Quillon не нужен.",
                    "Служебные запросы к Quillon идут напрямую, вне VPN, чтобы проверка доступа работала при обрыве туннеля. Камера используется только при сканировании QR-кода."
                ]
                Label {
                    required property string modelData
                    text: modelData
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            // Opens the page and leaves the dialog open.
            Button {
                text: "Политика конфиденциальности"
                flat: true
                onClicked: Qt.openUrlExternally(Home.serviceAddress + "/privacy")
            }
        }
    }

    // The buttons carry no box roles: the box would close the dialog itself, and a close that
    // came before the button's own answer would read as a decline.
    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        Button {
            text: "Не сейчас"
            flat: true
            onClicked: dialog.answer(false)
        }
        Button {
            objectName: "disclosureAccept"
            text: "Разрешить и продолжить"
            highlighted: true
            onClicked: dialog.answer(true)
        }
    }
}
