/*
 * Tests the shell that holds a window's view together with a dialog layer and a toast layer: how
 * they stack, how confirm dialogs open, close and replace one another, and how toasts look, read
 * aloud and expire. The fixture gives each test a signed-in, visible window. The tests then call
 * app::open_confirm() or app::push_toast(), let the window catch up with settle(), and find the
 * resulting widgets by object name inside their layer. Whether a dialog's action ran is read from
 * counters that the action itself increments.
 */
#include <QAccessible>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>

#include "app/shell.h"
#include "window_fixture.h"

using namespace ui_test;

namespace {

// The finders search the widget tree anew on each call instead of caching pointers, because a
// confirm button belongs to one dialog and goes away when that dialog closes or is replaced.
class ShellTest : public WindowTest {
protected:
    void SetUp() override {
        open_signed_in();
        show();
    }

    QWidget* shell() const { return find(window(), "shell"); }
    QWidget* dialog_layer() const { return find(window(), "dialog-layer"); }
    QWidget* toast_layer() const { return find(window(), "toast-layer"); }
    QPushButton* confirm_button() const { return find<QPushButton>(dialog_layer(), "dialog-confirm"); }
    QPushButton* cancel_button() const { return find<QPushButton>(dialog_layer(), "dialog-cancel"); }

    // Leaves the dialog open and settled. Its action captures the fixture and only counts, so a
    // test can tell "not run", "run once" and "run twice" apart.
    void open_uninstall() {
        app::open_confirm(window(),
                          {QStringLiteral("卸载插件"), QStringLiteral("会从「ComfyUI」里删掉插件和它的配置。"),
                           QStringLiteral("卸载"), [this] { ++confirmed_; }});
        settle();
    }

    // The index of a direct child among the Shell's children: later ones are drawn above.
    qsizetype order_of(const QWidget* child) const { return shell()->children().indexOf(child); }

    // GoogleTest builds a new fixture object for each test, so the count starts at 0 every time.
    int confirmed_ = 0;
};

TEST_F(ShellTest, LayersCoverTheWindowAboveTheView) {
    ASSERT_NE(shell(), nullptr);
    ASSERT_NE(dialog_layer(), nullptr);
    ASSERT_NE(toast_layer(), nullptr);
    // The parent checks come before the order checks because order_of() gives -1 for a widget that
    // is not a direct child, and -1 would pass as "below" anything.
    EXPECT_EQ(dialog_layer()->parentWidget(), shell());
    EXPECT_EQ(toast_layer()->parentWidget(), shell());
    EXPECT_EQ(app().focus->parentWidget(), shell());
    EXPECT_LT(order_of(app().focus), order_of(dialog_layer()));
    EXPECT_LT(order_of(dialog_layer()), order_of(toast_layer()));
    EXPECT_FALSE(dialog_layer()->isVisible());

    window()->resize(900, 640);
    settle();
    // The braced list needs one element type, hence the cast to QWidget*. Comparing geometry()
    // with the shell's rect() works because each layer is a direct child, so both are in the
    // shell's coordinates.
    for (QWidget* layer : {static_cast<QWidget*>(app().focus), dialog_layer(), toast_layer()}) {
        EXPECT_EQ(layer->geometry(), shell()->rect()) << layer->objectName().toStdString();
    }
    EXPECT_EQ(shell()->size(), window()->size());
}

// A screen reader takes two objects of one role and name in one place for one object made anew.
// The view and the layers all cover the Shell, so were two of them alike, the focus moving from
// the view onto a toast would seem to stay in one container while leaving it, and the reader
// would announce the window again.
TEST_F(ShellTest, AScreenReaderTellsTheLayersApart) {
    // The dialog layer is hidden while no dialog is open, so both layers are given content before
    // their rectangles are read. The confirm's empty action is never triggered here.
    app::push_toast(window(), {app::Toast::Kind::Info, QString(), QStringLiteral("已复制")});
    app::open_confirm(window(), {QStringLiteral("退出登录"), QString(), QStringLiteral("退出"), {}});
    settle();

    QAccessibleInterface* shell_node = QAccessible::queryAccessibleInterface(shell());
    ASSERT_NE(shell_node, nullptr);
    QStringList seen;
    for (int i = 0; i < shell_node->childCount(); ++i) {
        const QAccessibleInterface* child = shell_node->child(i);
        const QRect place = child->rect();
        ASSERT_FALSE(place.isEmpty()) << child->object()->objectName().toStdString();
        // Joins role, name and rectangle into one string. Layers covering the same area have
        // identical text after the second bar, so only the role or the name can keep them apart.
        const QString identity = QStringLiteral("%1|%2|%3,%4 %5x%6")
                                     .arg(child->role())
                                     .arg(child->text(QAccessible::Name))
                                     .arg(place.x())
                                     .arg(place.y())
                                     .arg(place.width())
                                     .arg(place.height());
        EXPECT_FALSE(seen.contains(identity))
            << child->object()->objectName().toStdString() << " is like another: " << identity.toStdString();
        seen << identity;
    }
    // Duplicates are appended too, so this counts the shell's accessible children: the view, the
    // dialog layer and the toast layer.
    EXPECT_EQ(seen.size(), 3);
}

TEST_F(ShellTest, ConfirmShowsADangerButtonAndCancel) {
    open_uninstall();
    ASSERT_TRUE(dialog_layer()->isVisible());
    ASSERT_NE(confirm_button(), nullptr);
    ASSERT_NE(cancel_button(), nullptr);
    EXPECT_TRUE(confirm_button()->isVisible());
    EXPECT_TRUE(cancel_button()->isVisible());
    EXPECT_EQ(confirm_button()->text(), "卸载");
    EXPECT_EQ(confirm_button()->property("kind").toString(), "danger");
    EXPECT_EQ(cancel_button()->text(), "取消");
    EXPECT_EQ(cancel_button()->property("kind").toString(), "ghost");

    // The dialog sits in the middle of the window, and stays there when it is resized.
    QWidget* dialog = find(dialog_layer(), "dialog");
    ASSERT_NE(dialog, nullptr);
    // QRect::center() works in whole pixels, so x and y may each be off by one; a Manhattan
    // distance of 2 allows for that.
    EXPECT_LE((dialog->geometry().center() - dialog_layer()->rect().center()).manhattanLength(), 2);
    window()->resize(1200, 800);
    settle();
    // Uses the pointer found before the resize, so the open dialog has to be moved, not rebuilt.
    EXPECT_LE((dialog->geometry().center() - dialog_layer()->rect().center()).manhattanLength(), 2);
}

TEST_F(ShellTest, ConfirmRunsTheActionOnceAndCloses) {
    open_uninstall();
    // The click may destroy the button, and a QPointer turns null when that happens, where a raw
    // pointer would dangle.
    QPointer<QPushButton> button = confirm_button();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(confirmed_, 1);
    // Checked before settle(): the action has run and the layer is hidden by the time the click
    // returns.
    EXPECT_FALSE(dialog_layer()->isVisible());
    settle();
    EXPECT_FALSE(button && window()->isAncestorOf(button));
    EXPECT_EQ(find(dialog_layer(), "dialog"), nullptr);
    // Counted again after settling, to catch a second run that was queued behind the first.
    EXPECT_EQ(confirmed_, 1);
}

TEST_F(ShellTest, CancelAndEscapeCloseWithoutTheAction) {
    open_uninstall();
    QTest::mouseClick(cancel_button(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(dialog_layer()->isVisible());
    EXPECT_EQ(find(dialog_layer(), "dialog"), nullptr);

    // Opening again after a cancel also shows that the layer can be reused. The final count of 0
    // covers both ways of closing.
    open_uninstall();
    ASSERT_TRUE(dialog_layer()->isVisible());
    QTest::keyClick(dialog_layer(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(dialog_layer()->isVisible());
    EXPECT_EQ(confirmed_, 0);
}

// A second confirmation replaces the first; only the second one's action can run.
TEST_F(ShellTest, NewConfirmReplacesTheOpenOne) {
    int second = 0;
    open_uninstall();
    app::open_confirm(window(), {QStringLiteral("退出登录"), QStringLiteral("本机保存的密钥会被删除。"),
                                 QStringLiteral("退出"), [&second] { ++second; }});
    settle();
    // findChildren() also returns hidden widgets, so a size of 1 means the first dialog has left
    // the layer and is not merely invisible.
    EXPECT_EQ(dialog_layer()->findChildren<QWidget*>(QStringLiteral("dialog")).size(), 1);
    ASSERT_NE(confirm_button(), nullptr);
    EXPECT_EQ(confirm_button()->text(), "退出");
    QTest::mouseClick(confirm_button(), Qt::LeftButton);
    settle();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(confirmed_, 0);
}

// An action may ask a follow-up question; the follow-up stays open.
TEST_F(ShellTest, ConfirmActionCanOpenAnotherConfirm) {
    int follow_up = 0;
    app::open_confirm(
        window(),
        {QStringLiteral("卸载插件"), QStringLiteral("会删掉插件。"), QStringLiteral("卸载"), [this, &follow_up] {
             // Runs inside the first dialog's confirm click. If the first dialog's closing were
             // applied to whatever is open after the action, it would take this one down too.
             app::open_confirm(window(), {QStringLiteral("同时删除配置？"), QStringLiteral("配置删除后不能恢复。"),
                                          QStringLiteral("删除"), [&follow_up] { ++follow_up; }});
         }});
    settle();
    QTest::mouseClick(confirm_button(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(dialog_layer()->isVisible());
    ASSERT_NE(confirm_button(), nullptr);
    EXPECT_EQ(confirm_button()->text(), "删除");
    QTest::mouseClick(confirm_button(), Qt::LeftButton);
    settle();
    EXPECT_EQ(follow_up, 1);
    EXPECT_FALSE(dialog_layer()->isVisible());
}

TEST_F(ShellTest, ToastKinds) {
    struct Case {
        app::Toast::Kind kind;
        const char* name;
    };
    // The order matters: toasts are pushed in this sequence and later compared index by index with
    // the widgets found.
    const Case cases[] = {
        {app::Toast::Kind::Info, "info"},
        {app::Toast::Kind::Success, "success"},
        {app::Toast::Kind::Warning, "warning"},
        {app::Toast::Kind::Error, "error"},
    };
    for (const Case& c : cases) {
        app::push_toast(window(), {c.kind, QString(), QStringLiteral("消息")});
    }
    settle();
    const QList<QWidget*> toasts = toast_layer()->findChildren<QWidget*>(QStringLiteral("toast"));
    ASSERT_EQ(toasts.size(), 4);
    for (qsizetype i = 0; i < toasts.size(); ++i) {
        EXPECT_EQ(toasts[i]->property("kind").toString(), cases[i].name);
        EXPECT_TRUE(toasts[i]->isVisible());
    }
    // Stacked downwards from the top right.
    for (qsizetype i = 1; i < toasts.size(); ++i) EXPECT_GT(toasts[i]->y(), toasts[i - 1]->y());
    // Keeps a margin at the right edge: in a layer 900 wide, the toast's right() may be at most
    // 884.
    EXPECT_LE(toasts[0]->geometry().right(), toast_layer()->width() - 16);
}

// A screen reader hears a toast's outcome first and the title that explains it after, while the
// eye reads the title first.
TEST_F(ShellTest, AToastIsSpokenOutcomeFirst) {
    // The cases cover the joining rule: a message without a final "。" gets one before the title, a
    // message that has one does not get a second, and without a title the message stands
    // unchanged.
    const struct {
        QString title;
        QString message;
        QString spoken;
    } cases[] = {
        {QStringLiteral("回到 ComfyUI 重启一次就能看到 pelk 节点"), QStringLiteral("插件已装好"),
         QStringLiteral("插件已装好。回到 ComfyUI 重启一次就能看到 pelk 节点")},
        {QStringLiteral("ComfyUI 重启后生效"), QStringLiteral("插件已卸载。"),
         QStringLiteral("插件已卸载。ComfyUI 重启后生效")},
        {QString(), QStringLiteral("余额已更新：1000 积分"), QStringLiteral("余额已更新：1000 积分")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spoken.toStdString());
        app::push_toast(window(), {app::Toast::Kind::Success, c.title, c.message});
        settle();
        const QList<QWidget*> toasts = toast_layer()->findChildren<QWidget*>(QStringLiteral("toast"));
        ASSERT_FALSE(toasts.isEmpty());
        // Earlier toasts may still be showing, so the newest is taken from the back of the list.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(toasts.back())->text(QAccessible::Name), c.spoken);
    }
}

TEST_F(ShellTest, ToastOverAnOpenDialog) {
    open_uninstall();
    app::push_toast(window(), {app::Toast::Kind::Success, QStringLiteral("插件已装好"),
                               QStringLiteral("回到 ComfyUI 重启一次就能看到 pelk 节点")});
    settle();

    QWidget* toast = find(toast_layer(), "toast");
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->property("kind").toString(), "success");
    EXPECT_TRUE(toast_layer()->isVisible());
    EXPECT_TRUE(toast->isVisible());
    EXPECT_TRUE(dialog_layer()->isVisible());
    EXPECT_GT(order_of(toast_layer()), order_of(dialog_layer()));

    // The toast layer lets clicks through to the dialog below it.
    QPushButton* confirm = confirm_button();
    // childAt() expects window coordinates, so the button's centre is mapped there first. It would
    // return the toast layer if that layer took mouse input.
    const QPoint at = confirm->mapTo(window(), confirm->rect().center());
    EXPECT_EQ(window()->childAt(at), confirm);

    // A dialog opened while a toast shows still goes below it.
    app::open_confirm(window(), {QStringLiteral("退出登录"), QString(), QStringLiteral("退出"), {}});
    settle();
    EXPECT_GT(order_of(toast_layer()), order_of(dialog_layer()));
    EXPECT_TRUE(toast->isVisible());
}

TEST_F(ShellTest, ToastHidesByItself) {
    const int shown_for = 300;
    QElapsedTimer clock;
    // Started before the push, so the measured time includes the toast's whole life and can be
    // compared with shown_for.
    clock.start();
    app::push_toast(window(), {app::Toast::Kind::Info, QString(), QStringLiteral("已复制"), shown_for});
    settle();
    QPointer<QWidget> toast = find(toast_layer(), "toast");
    ASSERT_FALSE(toast.isNull());
    // Accepts either end, the toast destroyed or just taken out of the layer, and gives up after
    // 10 * 300 = 3000 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toast || !toast_layer()->isAncestorOf(toast); }, 10 * shown_for));
    EXPECT_GE(clock.elapsed(), shown_for);
    EXPECT_EQ(find(toast_layer(), "toast"), nullptr);
}

}  // namespace
