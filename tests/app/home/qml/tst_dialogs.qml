import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/quillon"

// The disclosure answers true only through its main button; the import dialog answers the text
// as typed and takes the clipboard's text, or empties the field when the clipboard holds none.
TestCase {
    id: test
    name: "HomeDialogs"
    width: 800
    height: 1000
    when: windowShown

    Component { id: disclosureComponent; VpnDisclosure {} }
    Component { id: importComponent; SubscriptionImportDialog {} }
    Component { id: spyComponent; SignalSpy {} }
    Component { id: editComponent; TextEdit {} }

    function buttonOf(popup, text) {
        const stack = [popup.contentItem, popup.footer]
        while (stack.length) {
            const item = stack.pop()
            if (!item) continue
            if (item.text === text && item.clicked !== undefined) return item
            for (let i = 0; i < item.children.length; ++i) stack.push(item.children[i])
            if (item.contentItem) stack.push(item.contentItem)
        }
        return null
    }

    function open(component) {
        const dialog = createTemporaryObject(component, test.Window.contentItem)
        const spy = createTemporaryObject(spyComponent, test, { target: dialog, signalName: "answered" })
        dialog.open()
        tryCompare(dialog, "opened", true)
        return [dialog, spy]
    }

    function test_disclosure_answers() {
        let [dialog, spy] = open(disclosureComponent)
        compare(dialog.title, "Как Quillon использует данные")
        // A press outside does not close it.
        mouseClick(test, 5, 5)
        verify(dialog.opened)
        // Far enough from the press outside not to count as its double click.
        wait(Qt.styleHints.mouseDoubleClickInterval + 50)
        mouseClick(buttonOf(dialog, "Разрешить и продолжить"))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], true)

        ;[dialog, spy] = open(disclosureComponent)
        mouseClick(buttonOf(dialog, "Не сейчас"))
        compare(spy.signalArguments[0][0], false)

        ;[dialog, spy] = open(disclosureComponent)
        keyClick(Qt.Key_Escape)
        tryCompare(spy, "count", 1)
        compare(spy.signalArguments[0][0], false, "closing it any other way declines")
    }

    function test_import_dialog() {
        let [dialog, spy] = open(importComponent)
        const field = findChild(dialog.contentItem, "subscriptionField")
        verify(field)
        field.text = "old text"
        mouseClick(buttonOf(dialog, "Из буфера"))
        compare(field.text, "", "an empty clipboard empties the field")

        const edit = createTemporaryObject(editComponent, test, { text: " vless://x@h:443#n " })
        edit.selectAll()
        edit.copy()
        mouseClick(buttonOf(dialog, "Из буфера"))
        compare(field.text, " vless://x@h:443#n ")
        mouseClick(buttonOf(dialog, "Добавить"))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], " vless://x@h:443#n ", "the text as it stands; the caller trims")

        ;[dialog, spy] = open(importComponent)
        mouseClick(buttonOf(dialog, "Отмена"))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], undefined)
    }
}
