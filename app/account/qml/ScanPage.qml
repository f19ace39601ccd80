import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import QtMultimedia

// "QR-код подписки": answers the text of the first QR code found, once: in the camera's view
// when there is a camera, and, as a desktop seldom has one pointed at a phone, in an image
// file or in what the screens show. `scan` is a ScanState.
Popup {
    id: page
    objectName: "scanPage"
    required property var scan
    signal answered(var value)
    property bool _answered: false
    function answer(value) {
        if (_answered) return
        _answered = true
        answered(value)
        close()
    }

    parent: Overlay.overlay
    x: 0; y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onClosed: answer(undefined)
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    background: Rectangle { color: Theme.background }

    Connections {
        target: page.scan
        function onFinished(text) { page.answer(text) }
    }

    FileDialog {
        id: files
        title: "Изображение с QR-кодом"
        nameFilters: ["Изображения (*.png *.jpg *.jpeg *.bmp *.gif *.webp)"]
        onAccepted: page.scan.scanFile(selectedFile)
    }

    MediaDevices { id: media }
    CaptureSession {
        camera: Camera {
            active: page.visible && media.videoInputs.length > 0 && !page.scan.done
            cameraDevice: media.defaultVideoInput
        }
        videoOutput: camera
    }

    contentItem: Page {
        title: "QR-код подписки"
        background: Rectangle { color: Theme.background }
        header: ToolBar {
            Material.background: Theme.background
            Material.elevation: 0
            RowLayout {
                anchors.fill: parent
                ToolButton { text: "‹"; font.pixelSize: 24; Accessible.name: "Назад"; onClicked: page.answer(undefined) }
                Label { text: "QR-код подписки"; font.pixelSize: 20; font.weight: Font.Bold; Layout.fillWidth: true }
            }
        }
        // The camera's view fills the page; its frames go to the scan state.
        VideoOutput {
            id: camera
            objectName: "scanCamera"
            anchors.fill: parent
            visible: media.videoInputs.length > 0
            fillMode: VideoOutput.PreserveAspectCrop
            Component.onCompleted: page.scan.videoSink = videoSink
        }
        ColumnLayout {
            anchors.horizontalCenter: parent.horizontalCenter
            y: media.videoInputs.length > 0 ? parent.height - height - 24 : (parent.height - height) / 2
            width: Math.min(parent.width - 48, 480)
            spacing: 14
            Label {
                visible: media.videoInputs.length === 0
                text: "Камера не найдена. Выберите изображение с QR-кодом или покажите код на экране."
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Button {
                text: "Выбрать изображение"
                highlighted: true
                Layout.fillWidth: true
                onClicked: files.open()
            }
            Button {
                text: "Найти QR-код на экране"
                Layout.fillWidth: true
                // The page steps aside so that the screenshot shows what is behind it.
                onClicked: { page.opacity = 0; Qt.callLater(function() { page.scan.scanScreen(); page.opacity = 1 }) }
            }
            Label {
                objectName: "scanError"
                visible: page.scan.error.length > 0
                text: page.scan.error
                color: "#FFC107"
                Layout.fillWidth: true
            }
        }
    }
}
