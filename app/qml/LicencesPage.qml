import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The notices of the libraries and fonts that ship with Quillon.
Popup {
    id: page
    objectName: "licencesPage"
    parent: Overlay.overlay
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    padding: 0
    Material.background: Theme.background
    background: Rectangle { color: Theme.background }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ToolBar {
            Layout.fillWidth: true
            Material.background: Theme.surface
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    icon.source: "icons/close.svg"
                    Accessible.name: "Закрыть"
                    onClicked: page.close()
                }
                ColumnLayout {
                    spacing: 0
                    Label { text: "Quillon"; font.pixelSize: 18; font.weight: Font.Bold }
                    Label { text: Home.versionLine; color: Theme.textSecondary; font.pixelSize: 12 }
                }
                Item { Layout.fillWidth: true }
            }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                objectName: "licencesText"
                readOnly: true
                wrapMode: Text.Wrap
                textFormat: TextEdit.PlainText
                font.family: "monospace"
                font.pixelSize: 12
                // Loaded when the page opens, not with the settings.
                text: page.opened ? Home.licenceNotices() : ""
            }
        }
    }
}
