import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The settings sheet from the bottom: protection, the account, links and the version.
Drawer {
    id: sheet
    objectName: "settingsSheet"
    edge: Qt.BottomEdge
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    width: parent ? parent.width : 0
    height: Math.min(parent ? parent.height * 0.9 : 0, content.implicitHeight + 48)
    Material.background: Theme.surface

    function openExternally(path) { Qt.openUrlExternally(Home.serviceAddress + path) }

    ScrollView {
        anchors.fill: parent
        anchors.margins: 24
        contentWidth: availableWidth
        ColumnLayout {
            id: content
            width: Math.min(parent.width, 960)
            x: (parent.width - width) / 2
            spacing: 10

            Label { text: "Защита и аккаунт"; font.pixelSize: 20; font.weight: Font.Bold }
            SwitchDelegate {
                id: killSwitch
                objectName: "killSwitch"
                Layout.fillWidth: true
                text: "Kill switch"
                checked: Home.killSwitch
                // The controller decides: while a connection is wanted the switch does not move.
                onToggled: {
                    Home.changeKillSwitch(checked)
                    checked = Qt.binding(function() { return Home.killSwitch })
                }
                contentItem: ColumnLayout {
                    spacing: 2
                    Label { text: killSwitch.text; font.weight: Font.DemiBold }
                    Label {
                        text: "Системный VPN блокирует обычный интернет при обрыве. Quillon и уведомления Apple остаются доступны."
                        wrapMode: Text.Wrap
                        color: Theme.textSecondary
                        font.pixelSize: 13
                        Layout.fillWidth: true
                        Layout.rightMargin: killSwitch.indicator.width + 12
                    }
                }
            }
            Label {
                text: "Служебные запросы к Quillon идут напрямую, вне туннеля. Сторонние сайты и подписки это исключение не используют."
                wrapMode: Text.Wrap
                color: Theme.textSecondary
                font.pixelSize: 13
                Layout.fillWidth: true
            }
            MenuSeparator { Layout.fillWidth: true }
            Label { objectName: "accountLine"; text: Home.accountLine; font.weight: Font.DemiBold }
            Button {
                visible: !Home.signedIn
                text: Home.signInCard.button === "Восстановить вход" ? "Восстановить вход по email" : "Получить доступ по email"
                enabled: Home.loginAvailable
                onClicked: { sheet.close(); Home.openLogin() }
            }
            RowLayout {
                visible: Home.signedIn
                spacing: 8
                Button { text: "Мои устройства"; onClicked: { sheet.close(); Home.openDevices() } }
                Button { text: "Выйти"; onClicked: { sheet.close(); Home.logout() } }
                Button { text: "Удалить аккаунт"; flat: true; enabled: !Home.busy; onClicked: { sheet.close(); Home.deleteAccount() } }
            }
            Button {
                objectName: "tariffsEntry"
                visible: Store.offered
                text: "Тарифы Quillon"
                icon.source: "icons/card.svg"
                enabled: !Home.busy
                onClicked: { sheet.close(); Store.show(true) }
            }
            Button {
                flat: true
                text: "Политика конфиденциальности"
                onClicked: sheet.openExternally("/privacy")
            }
            Button {
                flat: true
                text: "Сайт Quillon"
                onClicked: sheet.openExternally("/")
            }
            Label {
                text: "Уведомления доступны, когда Quillon запущен."
                color: Theme.textSecondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            AppVersionSection { Layout.fillWidth: true }
            UpdateControls { Layout.fillWidth: true }
        }
    }
}
