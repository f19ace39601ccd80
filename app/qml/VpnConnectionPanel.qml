import QtQuick
import Quillon
import QtQuick.Controls.Material
import QtQuick.Layouts

// A power button beside a title and a subtitle; shared by the VLESS tab and the WireGuard page.
Pane {
    id: panel
    property alias button: buttonSlot.data
    property string title: ""
    property string subtitle: ""
    property bool subtitleIsError: false
    // With a tap action the subtitle can be tapped.
    property bool subtitleTappable: false
    signal subtitleTapped()

    padding: 20
    background: Rectangle { color: Theme.surface; radius: 24 }

    RowLayout {
        anchors.fill: parent
        spacing: 20
        Item {
            id: buttonSlot
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                objectName: "connectionTitle"
                Layout.fillWidth: true
                text: panel.title
                font.pixelSize: 24
                font.weight: Font.Bold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Label {
                objectName: "connectionSubtitle"
                Layout.fillWidth: true
                text: panel.subtitle
                visible: text.length > 0
                color: panel.subtitleIsError ? Theme.error : Theme.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
                MouseArea {
                    anchors.fill: parent
                    enabled: panel.subtitleTappable
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: panel.subtitleTapped()
                }
            }
        }
    }
}
