// The tray's state as "update" sets it, the menu drawn from it, and the commands it sends back.

#include "shell/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "app/channel/method_channel.h"
#include "shell/tray_channel.h"
#include "shell/tray_state.h"
#include "wait.h"

namespace quillon::shell {
namespace {

using quillon::testing::failureOf;
using quillon::testing::resultOf;
using quillon::testing::spinUntil;

// Sixty UTF-16 units, since Ж takes one each: well past the 46 kept of a profile name, so a
// missing cut would show.
const QString k60 = QString(60, u'Ж');

// VLESS is on and WireGuard off here, so both entries carry a command and the two commands differ.
// Tests copy this map and spoil single keys.
QVariantMap fullUpdate() {
  return {{"vlessTitle", "Отключить VLESS · Амстердам"},
          {"vlessProfile", "Амстердам"},
          {"vlessCommand", "stopVless"},
          {"wireguardTitle", "Включить WireGuard · Дом"},
          {"wireguardProfile", "Дом"},
          {"wireguardCommand", "startWireGuard"}};
}

TEST(TrayMenuState, UpdateTakesTextsAndCountsEverythingElseAsEmpty) {
  struct Case {
    const char* name;
    QVariantMap update;
    TrayMenuState expected;
  };
  // Only vlessProfile keeps its text, so in the expected state only the first tooltip line has a
  // name after its label.
  QVariantMap mixed = fullUpdate();
  mixed["vlessCommand"] = QVariant();  // null: the entry is unavailable
  // QVariant::toString would turn 7 into "7" and the boolean below into "true"; the empty results
  // expected show that the type is checked, not converted.
  mixed["vlessTitle"] = 7;
  mixed["wireguardCommand"] = true;
  mixed["wireguardProfile"] = QVariantList{"Дом"};
  mixed.remove("wireguardTitle");
  mixed["extra"] = "ignored";
  const Case cases[] = {
      {"all six texts",
       fullUpdate(),
       {"Отключить VLESS · Амстердам", "stopVless", "Включить WireGuard · Дом", "startWireGuard",
        "VLESS · Амстердам\nWireGuard · Дом"}},
      {"an empty map", {}, {"", "", "", "", "VLESS · \nWireGuard · "}},
      {"null, numbers, booleans, lists and a missing key", mixed, {"", "", "", "", "VLESS · Амстердам\nWireGuard · "}},
  };
  for (const Case& c : cases) {
    TrayMenuState state;
    // Even the empty map returns true: missing keys empty the fields, they do not make the update
    // invalid.
    EXPECT_TRUE(state.applyUpdate(c.update)) << c.name;
    EXPECT_EQ(state.vlessTitle, c.expected.vlessTitle) << c.name;
    EXPECT_EQ(state.vlessCommand, c.expected.vlessCommand) << c.name;
    EXPECT_EQ(state.wireguardTitle, c.expected.wireguardTitle) << c.name;
    EXPECT_EQ(state.wireguardCommand, c.expected.wireguardCommand) << c.name;
    EXPECT_EQ(state.tooltip, c.expected.tooltip) << c.name;
  }
}

TEST(TrayMenuState, AnArgumentThatIsNoMapChangesNothing) {
  for (const QVariant& argument :
       {QVariant(), QVariant(QString("vlessTitle")), QVariant(QVariantList{fullUpdate()}), QVariant(42)}) {
    TrayMenuState state;
    // Filled first, so that a refused argument which cleared or half-changed the state would be
    // noticed; on a fresh state it would pass unseen.
    state.applyUpdate(fullUpdate());
    EXPECT_FALSE(state.applyUpdate(argument)) << argument.typeName();
    EXPECT_EQ(state.vlessTitle, "Отключить VLESS · Амстердам");
    EXPECT_EQ(state.vlessCommand, "stopVless");
  }
}

TEST(TrayMenuState, ProfileNamesAreCutTo46UnitsInTheTooltipButTitlesNever) {
  TrayMenuState state;
  QVariantMap update = fullUpdate();
  update["vlessProfile"] = k60;
  update["wireguardProfile"] = k60;
  update["vlessTitle"] = k60 + k60;
  state.applyUpdate(update);
  EXPECT_EQ(state.tooltip, "VLESS · " + QString(46, u'Ж') + "\nWireGuard · " + QString(46, u'Ж'));
  // "VLESS · " is 8 units and "\nWireGuard · " is 13, so two full names give 8 + 46 + 13 + 46 =
  // 113, the longest tooltip these labels can produce.
  EXPECT_EQ(state.tooltip.size(), 113);
  EXPECT_LE(state.tooltip.size(), kTooltipUnits);
  EXPECT_EQ(state.vlessTitle, k60 + k60);
}

TEST(TrayMenuState, ACutNeverSplitsACharacterOutsideTheBasicPlane) {
  const QString flag = QString::fromUtf8("🇳🇱");  // four UTF-16 units
  struct Case {
    QString text;
    qsizetype units;
    QString expected;
  };
  // With 44 letters the first surrogate pair fills units 45 and 46 and stays. With 45, unit 46
  // would be a lone high surrogate, so the result is one unit shorter than the limit.
  const Case cases[] = {
      {QString(44, u'a') + flag, 46, QString(44, u'a') + flag.left(2)},  // a whole pair fits
      {QString(45, u'a') + flag, 46, QString(45, u'a')},                 // half a pair is dropped
      {QString(10, u'a'), 46, QString(10, u'a')},
      {QString(), 46, QString()},
  };
  for (const Case& c : cases) {
    const QString cut = firstUnits(c.text, c.units);
    EXPECT_EQ(cut, c.expected) << c.text.toStdString();
    // back() must not be called on an empty string, hence the guard for the last case.
    EXPECT_FALSE(!cut.isEmpty() && cut.back().isHighSurrogate());
  }
}

// Joins a real tray and its channel to a UI end over one messenger, so each test drives the tray
// as the app would: an update goes in through send, the menu is read through items, and triggered
// actions come back to a handler set on ui.
class TrayChannelTest : public ::testing::Test {
 protected:
  // For calls expected to succeed: it waits for the answer, so the tray has handled the update by
  // the time this returns. Refused calls go through failureOf instead.
  QVariant send(const QString& method, const QVariant& argument) { return resultOf(ui.invokeMethod(method, argument)); }
  // Pops the menu up so that it reflects the current state, and hides it again. Without separators
  // the indexes are 0 open, 1 VLESS, 2 WireGuard, 3 exit. Call it again after an update to see new
  // texts.
  std::vector<QAction*> items() {
    tray.popUp(QPoint(10, 10));
    std::vector<QAction*> actions;
    for (QAction* action : tray.menu()->actions())
      if (!action->isSeparator()) actions.push_back(action);
    tray.menu()->hide();
    return actions;
  }

  // Declaration order matters: channel is built from messenger and tray, so both must be
  // constructed before it and destroyed after it.
  Messenger messenger;
  Tray tray;
  TrayChannel channel{messenger, tray};
  MethodChannel ui{messenger, kTrayChannel, ChannelSide::Ui};
};

TEST_F(TrayChannelTest, TheMenuIsOpenVlessWireGuardExitWithOpenTheBoldDefault) {
  const std::vector<QAction*> actions = items();
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0]->text(), "Открыть Quillon");
  EXPECT_TRUE(actions[0]->font().bold());
  EXPECT_EQ(tray.menu()->defaultAction(), actions[0]);
  // Before the first update there are no titles, and the bare tunnel names stand in for them.
  EXPECT_EQ(actions[1]->text(), "VLESS");
  EXPECT_EQ(actions[2]->text(), "WireGuard");
  EXPECT_EQ(actions[3]->text(), "Выйти");
  // No command yet: both tunnel items are greyed.
  EXPECT_FALSE(actions[1]->isEnabled());
  EXPECT_FALSE(actions[2]->isEnabled());
  // Separators after "Открыть Quillon" and before "Выйти".
  const QList<QAction*> all = tray.menu()->actions();
  // Four items and two separators: open, separator, VLESS, WireGuard, separator, exit.
  ASSERT_EQ(all.size(), 6);
  EXPECT_TRUE(all[1]->isSeparator());
  EXPECT_TRUE(all[4]->isSeparator());
}

TEST_F(TrayChannelTest, UpdateGreysAndEnablesItemsAndAChosenItemSendsItsCommand) {
  QVariantMap update = fullUpdate();
  // The title stays while the command goes, which shows that greying depends on the command and
  // not on the text.
  update["vlessCommand"] = QVariant();
  EXPECT_EQ(send("update", update), QVariant());
  std::vector<QAction*> actions = items();
  EXPECT_EQ(actions[1]->text(), "Отключить VLESS · Амстердам");
  EXPECT_FALSE(actions[1]->isEnabled());
  EXPECT_TRUE(actions[2]->isEnabled());

  std::vector<MethodCall> received;
  ui.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    received.push_back(call);
    result.success();
  });
  send("update", fullUpdate());
  actions = items();
  EXPECT_TRUE(actions[1]->isEnabled());
  actions[1]->trigger();
  // Triggering only starts the call; the handler runs once the loop delivers it, so the loop has
  // to be served here.
  ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0].method, "stopVless");
  EXPECT_FALSE(received[0].argument.isValid()) << "the argument is null";
}

TEST_F(TrayChannelTest, AMenuActsOnTheCommandItWasBuiltWith) {
  std::vector<QString> received;
  ui.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    received.push_back(call.method);
    result.success();
  });
  send("update", fullUpdate());
  const std::vector<QAction*> actions = items();
  QVariantMap later = fullUpdate();
  later["wireguardCommand"] = "stopWireGuard";
  // The state now says stopWireGuard, but the actions fetched above still belong to the menu
  // showing "Включить WireGuard". Choosing one must do what its text promised.
  send("update", later);
  actions[2]->trigger();
  ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], "startWireGuard");
}

TEST_F(TrayChannelTest, ACommandTheUiDoesNotServeIsDroppedQuietly) {
  send("update", fullUpdate());
  std::vector<QAction*> actions = items();
  actions[1]->trigger();  // no UI handler: nothing to see, nothing breaks
  // Lets the unanswered call fail while the test is still running; the update after it shows that
  // the channel keeps working.
  quillon::testing::drain();
  EXPECT_EQ(send("update", fullUpdate()), QVariant());
}

TEST_F(TrayChannelTest, BadCallsAreRefusedAndLeaveTheMenuAsItWas) {
  send("update", fullUpdate());
  // A null argument is no map, so the update is refused with an error code, whereas the unknown
  // method below counts as not implemented and surfaces as a missing handler.
  const PlatformError invalid = failureOf<PlatformError>(ui.invokeMethod("update", QVariant()));
  EXPECT_EQ(invalid.code(), "invalid_tray_state");
  EXPECT_EQ(invalid.message(), "");
  EXPECT_NO_THROW(failureOf<MissingHandlerError>(ui.invokeMethod("show", QVariantMap())));
  EXPECT_EQ(tray.state().vlessCommand, "stopVless");
  EXPECT_EQ(items()[1]->text(), "Отключить VLESS · Амстердам");
}

TEST_F(TrayChannelTest, AnAmpersandInANameIsShownNotTurnedIntoAShortcut) {
  QVariantMap update = fullUpdate();
  update["vlessTitle"] = "Отключить VLESS · R&D";
  send("update", update);
  // Qt reads a single & in an action's text as a shortcut mark and draws && as one ampersand, so
  // the title has to be doubled.
  EXPECT_EQ(items()[1]->text(), "Отключить VLESS · R&&D");
  // With no icon text set, Qt derives it from the text with the shortcut marks stripped, which
  // gives the name as the user sees it.
  EXPECT_EQ(items()[1]->iconText(), "Отключить VLESS · R&D");
}

}  // namespace
}  // namespace quillon::shell
