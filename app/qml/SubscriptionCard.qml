import QtQuick
import Quillon
import QtQuick.Controls.Material
import QtQuick.Layouts

// One subscription: its name and buttons, usage figures, freshness, and its servers.
Pane {
    id: card
    required property var entry      // one entry of Home.subscriptions
    property bool busy: false
    readonly property bool narrow: width < 420

    objectName: "subscription-" + entry.id
    padding: 14
    background: Rectangle {
        color: Theme.surface
        radius: 16
        border.width: card.entry.selected ? 2 : 1
        border.color: card.entry.selected ? Theme.seed : "#22304A"
    }

    // Behind the card's controls, so a tap on a server row or a button is theirs alone.
    MouseArea {
        parent: card.background
        anchors.fill: parent
        onClicked: Home.toggleExpanded(card.entry.index)
    }

    Component {
        id: actions
        RowLayout {
            spacing: 0
            ToolButton {
                objectName: "expand-" + card.entry.id
                icon.source: card.entry.expanded ? "icons/expand_less.svg" : "icons/expand_more.svg"
                Accessible.name: card.entry.expanded ? "Свернуть серверы" : "Показать серверы"
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
                onClicked: Home.toggleExpanded(card.entry.index)
            }
            ToolButton {
                objectName: "measure-" + card.entry.id
                icon.source: "icons/timer.svg"
                enabled: !card.entry.measuring && card.entry.serverCount > 0
                Accessible.name: "Измерить задержку серверов"
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
                onClicked: Home.measure(card.entry.index)
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 22; height: 22
                    running: card.entry.measuring
                    visible: running
                }
            }
            ToolButton {
                visible: card.entry.canRefresh
                icon.source: "icons/refresh.svg"
                enabled: !card.busy
                Accessible.name: "Обновить"
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
                onClicked: Home.refreshCard(card.entry.index)
            }
            ToolButton {
                icon.source: "icons/close.svg"
                enabled: card.entry.closeEnabled
                Accessible.name: card.entry.closeTooltip
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
                onClicked: Home.closeCard(card.entry.index)
            }
        }
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            RadioButton {
                checked: card.entry.selected
                focusPolicy: Qt.NoFocus
                Accessible.name: card.entry.name
                onClicked: Home.toggleExpanded(card.entry.index)
            }
            Label {
                objectName: "subscriptionName"
                text: card.entry.name
                font.pixelSize: 17
                font.weight: Font.Bold
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Loader { active: !card.narrow; visible: active; sourceComponent: actions }
        }
        RowLayout {
            Layout.fillWidth: true
            visible: card.narrow
            Item { Layout.fillWidth: true }
            Loader { active: card.narrow; sourceComponent: actions }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 24
            Repeater {
                model: card.entry.figures
                ColumnLayout {
                    required property var modelData
                    spacing: 2
                    Label { text: modelData.label; color: Theme.textSecondary; font.pixelSize: 12 }
                    Label { text: modelData.value; font.weight: Font.DemiBold }
                }
            }
        }

        ProgressBar {
            Layout.fillWidth: true
            visible: card.entry.progress >= 0
            value: Math.max(0, card.entry.progress)
        }

        Label {
            objectName: "subscriptionStatus"
            text: card.entry.statusLine
            color: card.entry.stale ? Theme.amber : Theme.textSecondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            visible: card.entry.endedNote.length > 0
            text: card.entry.endedNote
            color: Theme.amber
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        ColumnLayout {
            visible: card.entry.expanded
            Layout.fillWidth: true
            spacing: 2
            MenuSeparator { Layout.fillWidth: true }
            Label {
                visible: card.entry.serverCount === 0
                text: "В подписке пока нет серверов"
                color: Theme.textSecondary
            }
            Repeater {
                model: card.entry.servers
                ItemDelegate {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: modelData.key
                    Layout.fillWidth: true
                    enabled: modelData.enabled
                    highlighted: modelData.selected
                    text: modelData.name
                    Accessible.name: modelData.name
                    Accessible.description: modelData.latency
                    // The chosen server reads as checked, as its radio mark shows.
                    checkable: true
                    checked: modelData.selected
                    Accessible.checkable: true
                    Accessible.checked: modelData.selected
                    onClicked: Home.pickServer(card.entry.index, row.index)
                    contentItem: RowLayout {
                        spacing: 10
                        RadioButton {
                            checked: row.modelData.selected
                            focusPolicy: Qt.NoFocus
                            Accessible.ignored: true
                            onClicked: row.clicked()
                        }
                        Label { text: row.modelData.name; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label {
                            text: row.modelData.latency
                            visible: text.length > 0
                            color: Theme.textSecondary
                            ToolTip.visible: latencyHover.hovered
                            ToolTip.text: row.modelData.latencyTooltip
                            HoverHandler { id: latencyHover }
                        }
                        Image {
                            visible: row.modelData.selected
                            source: "icons/check.svg"
                            sourceSize.width: 18; sourceSize.height: 18
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }
}
