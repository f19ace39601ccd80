import QtQuick
import Quillon
import QtQuick.Controls.Material
import QtQuick.Layouts

// The VLESS tab: the connection panel, then notices, the access card, the subscriptions and
// the footer in one list that can be pulled down to refresh.
Item {
    id: tab
    objectName: "vlessTab"
    property bool animationsRunning: true
    signal openWireGuard()

    readonly property real contentWidth: Math.min(width, 960)

    VpnConnectionPanel {
        id: panel
        objectName: "vless-connection-panel"
        x: (tab.width - width) / 2
        y: 12
        width: tab.contentWidth - 24
        title: Home.panelTitle
        subtitle: Home.panelSubtitle
        button: VpnPowerButton {
            // Narrow windows keep room for the title beside a smaller button.
            implicitWidth: tab.width < 480 ? 96 : 132
            implicitHeight: implicitWidth
            connected: Home.connected
            busy: Home.busy
            transitional: Home.transitional
            label: Home.powerLabel
            pressable: Home.powerEnabled
            reducedMotion: !tab.animationsRunning
            onPressed: Home.pressPower()
        }
    }

    ListView {
        id: list
        objectName: "vless-subscriptions"
        anchors.top: panel.bottom
        anchors.topMargin: 12
        anchors.bottom: parent.bottom
        x: (tab.width - width) / 2
        width: tab.contentWidth
        clip: true
        spacing: 10
        boundsBehavior: Flickable.DragOverBounds
        // Always scrollable, also when the content is shorter than the view.
        boundsMovement: Flickable.FollowBoundsBehavior
        model: Home.subscriptions
        ScrollBar.vertical: ScrollBar {}

        property bool pulled: false
        onDragStarted: pulled = false
        onContentYChanged: if (dragging && contentY - originY < -72) pulled = true
        onDragEnded: if (pulled) { pulled = false; Home.pullToRefresh() }

        header: ColumnLayout {
            width: list.width
            spacing: 10

            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: list.pulled
                running: visible
            }

            Pane {
                objectName: "errorBanner"
                visible: Home.message.length > 0
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                padding: 12
                background: Rectangle { color: Theme.errorTone; radius: 12 }
                RowLayout {
                    anchors.fill: parent
                    Label {
                        objectName: "errorText"
                        text: Home.message
                        wrapMode: Text.Wrap
                        maximumLineCount: 4
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    ToolButton {
                        icon.source: "icons/close.svg"
                        Accessible.name: "Скрыть"
                        ToolTip.visible: hovered
                        ToolTip.text: "Скрыть"
                        onClicked: Home.dismissMessage()
                    }
                }
            }

            Button {
                objectName: "troubleButton"
                visible: Home.troubleLabel.length > 0
                Layout.leftMargin: 12
                text: Home.troubleLabel
                icon.source: "icons/support.svg"
                enabled: !Home.busy
                onClicked: Home.openConnectionHelp()
            }

            PurchaseSuccessCard {
                // Hidden by its close button until the next success.
                property string dismissed
                visible: Home.successTitle.length > 0 && Home.successTitle + Home.successBody !== dismissed
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                title: Home.successTitle
                body: Home.successBody
                onCloseRequested: dismissed = Home.successTitle + Home.successBody
            }

            AccessActionCard {
                visible: Home.accessText.length > 0
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                text: Home.accessText
                canBuy: Home.offerVless
                canSwitchToWireGuard: Home.switchToWireGuard
                busy: Home.busy
                onRefresh: Home.refreshAccess()
                onBuy: Home.signedIn ? Store.show(true) : Home.openLogin()
                onSwitchToWireGuard: tab.openWireGuard()
            }

            Pane {
                objectName: "signInCard"
                visible: !Home.signedIn
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                padding: 16
                background: Rectangle { color: Theme.surface; radius: 16 }
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 8
                    Label { text: Home.signInCard.title || ""; font.pixelSize: 18; font.weight: Font.Bold }
                    Label { text: Home.signInCard.text || ""; wrapMode: Text.Wrap; Layout.fillWidth: true; color: Theme.textSecondary }
                    Button {
                        text: Home.signInCard.button || ""
                        icon.source: "icons/mail.svg"
                        highlighted: true
                        enabled: !Home.busy && Home.loginAvailable
                        onClicked: Home.openLogin()
                    }
                }
            }

            UpdateBanner {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                Label { text: "Мои подписки"; font.pixelSize: 18; font.weight: Font.Bold; Layout.fillWidth: true }
                ToolButton {
                    objectName: "addSubscription"
                    icon.source: "icons/add.svg"
                    enabled: !Home.busy
                    Accessible.name: "Добавить подписку"
                    ToolTip.visible: hovered
                    ToolTip.text: "Добавить подписку"
                    onClicked: Home.openAddDialog()
                }
            }

            ColumnLayout {
                objectName: "emptyState"
                visible: list.count === 0
                Layout.preferredWidth: list.width
                Layout.topMargin: 24
                spacing: 12
                Image {
                    Layout.alignment: Qt.AlignHCenter
                    source: "icons/globe.svg"
                    sourceSize.width: 56; sourceSize.height: 56
                    opacity: 0.8
                    Accessible.ignored: true
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Ваш интернет — в одном приложении"
                    font.pixelSize: 18
                    font.weight: Font.Bold
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: list.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    text: "Добавьте подписку любого VLESS-провайдера или получите доступ Quillon."
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                }
                Button {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Добавить подписку"
                    flat: true
                    enabled: !Home.busy
                    onClicked: Home.openAddDialog()
                }
            }
        }

        delegate: SubscriptionCard {
            required property var modelData
            entry: modelData
            busy: Home.busy
            width: list.width - 24
            x: 12
        }

        footer: Label {
            objectName: "killSwitchFooter"
            width: list.width
            topPadding: 12
            bottomPadding: 20
            horizontalAlignment: Text.AlignHCenter
            text: Home.footer
            color: Theme.textSecondary
            font.pixelSize: 12
        }
    }
}
