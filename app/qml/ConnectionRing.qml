import QtQuick
import Quillon
import QtQuick.Shapes

// The ring behind the power button: a faint full circle, and over it an arc from the top,
// clockwise over progress × 360°, shading from 30% opacity to the full accent colour.
Item {
    id: ring
    property real progress: 0
    property color accent: "#5CE6C1"
    readonly property real stroke: 2 + progress
    // Stroked paths take one colour each, so the arc is drawn in short pieces of rising opacity.
    readonly property int pieces: 36

    Shape {
        anchors.fill: parent
        antialiasing: true
        ShapePath {
            strokeColor: Qt.rgba(ring.accent.r, ring.accent.g, ring.accent.b, 0.10)
            strokeWidth: ring.stroke
            fillColor: "transparent"
            PathAngleArc {
                centerX: ring.width / 2
                centerY: ring.height / 2
                radiusX: (ring.width - ring.stroke) / 2
                radiusY: (ring.height - ring.stroke) / 2
                startAngle: 0
                sweepAngle: 360
            }
        }
    }

    Repeater {
        model: ring.progress > 0 ? ring.pieces : 0
        Shape {
            required property int index
            anchors.fill: parent
            readonly property real share: ring.progress / ring.pieces
            ShapePath {
                strokeColor: Qt.rgba(ring.accent.r, ring.accent.g, ring.accent.b, 0.3 + 0.7 * index / (ring.pieces - 1))
                strokeWidth: ring.stroke
                fillColor: "transparent"
                capStyle: ShapePath.FlatCap
                PathAngleArc {
                    centerX: ring.width / 2
                    centerY: ring.height / 2
                    radiusX: (ring.width - ring.stroke) / 2
                    radiusY: (ring.height - ring.stroke) / 2
                    startAngle: -90 + index * 360 * share
                    // A hair of overlap hides the seams between pieces.
                    sweepAngle: 360 * share + (index < ring.pieces - 1 ? 0.6 : 0)
                }
            }
        }
    }
}
