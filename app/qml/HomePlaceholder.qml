import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quillon

// Holds the place of the home screen until it exists.
Item {
    objectName: "homePlaceholder"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16

        Image {
            Layout.alignment: Qt.AlignHCenter
            source: "icons/quillon.svg"
            sourceSize.width: 96
            sourceSize.height: 96
            Accessible.ignored: true
        }
        Label {
            objectName: "homeTitle"
            Layout.alignment: Qt.AlignHCenter
            text: "Quillon"
            font.pixelSize: 32
            font.weight: Font.Bold
        }
        Label {
            objectName: "homeNotice"
            Layout.alignment: Qt.AlignHCenter
            text: "Главный экран скоро появится"
            color: Theme.textSecondary
        }
        Label {
            objectName: "lastLink"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 900
            visible: PlaceholderHome.linkCount > 0
            text: "Ссылка: " + PlaceholderHome.lastLink
            elide: Text.ElideMiddle
        }
    }
}
