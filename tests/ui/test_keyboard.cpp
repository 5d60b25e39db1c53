// The window used with the keyboard alone, and read through the accessibility interfaces a
// screen reader gets.

#include <algorithm>
#include <filesystem>
#include <vector>

#include <QAccessible>
#include <QClipboard>
#include <QCursor>
#include <QLabel>
#include <QPushButton>

#include "app/shell.h"
#include "core/comfy.h"
#include "ui/blocks.h"
#include "window_fixture.h"

namespace {

using namespace ui_test;
namespace comfy = pelk_desktop::comfy;
namespace ui = pelk_desktop::ui;
namespace stdfs = std::filesystem;

class KeyboardTest : public WindowTest {
protected:
    void TearDown() override {
        app::background_pool().waitForDone();
        settle();
    }

    void open_active(bool signed_in) {
        if (signed_in) {
            open_signed_in();
        } else {
            open();
        }
        app().open_url = [this](const QUrl& url) {
            opened_.push_back(url);
            return browser_opens_;
        };
        show();
        QApplication::setActiveWindow(window());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    }

    // Two installations with the plugin configured for the signed-in key, so each card has a
    // test, an upgrade and an uninstall button.
    void show_two_installs() {
        const comfy::Plugin configured{
            .dir = "/plugin", .version = "0.0.1", .config = comfy::PluginConfig{"pk_live_0123", "https://pelk.ai"}};
        first_ = home_.path() / "ComfyUI";
        second_ = home_.path() / "Documents/ComfyUI";
        app().installs = {{first_, configured, {}}, {second_, configured, {}}};
        app().render_now();
        settle();
    }

    QString id_of(const char* control, const stdfs::path& root) const {
        return QStringLiteral("%1-%2").arg(QLatin1String(control), QString::fromStdString(root.string()));
    }

    static QString focused() {
        QWidget* widget = QApplication::focusWidget();
        return widget ? widget->objectName() : QString();
    }

    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window();
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
        settle();
    }

    // The element ids focus visits from the current one, `count` Tabs long.
    std::vector<QString> tab_walk(int count) {
        std::vector<QString> visited;
        for (int i = 0; i < count; ++i) {
            press(Qt::Key_Tab);
            visited.push_back(focused());
        }
        return visited;
    }

    void focus_on(const QString& id) {
        QWidget* widget = find(window(), id);
        ASSERT_NE(widget, nullptr) << id.toStdString();
        widget->setFocus(Qt::TabFocusReason);
        settle();
    }

    static QAccessibleInterface* accessible(QWidget* widget) { return QAccessible::queryAccessibleInterface(widget); }

    void press_escape_on_dialog() {
        QTest::keyClick(find(window(), "dialog-cancel"), Qt::Key_Escape);
        settle();
    }

    std::vector<QUrl> opened_;
    bool browser_opens_ = true;
    stdfs::path first_;
    stdfs::path second_;
};

TEST_F(KeyboardTest, TheConfirmDialogKeepsTheKeyboardAndGivesFocusBack) {
    open_active(true);
    show_two_installs();
    const QString opener = id_of("uninstall", first_);
    focus_on(opener);
    int confirmed = 0;
    app::open_confirm(window(), {QStringLiteral("卸载插件"), QStringLiteral("会删掉插件。"), QStringLiteral("卸载"),
                                 [&confirmed] { ++confirmed; }});
    settle();

    // The safe choice first, then Tab and Backtab go round the dialog's own two buttons.
    EXPECT_EQ(focused(), "dialog-cancel");
    EXPECT_EQ(tab_walk(3), (std::vector<QString>{"dialog-confirm", "dialog-cancel", "dialog-confirm"}));
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "dialog-cancel");

    // Nothing behind it reacts to a key or a click.
    auto* behind = find<QPushButton>(window(), id_of("test", second_));
    ASSERT_NE(behind, nullptr);
    QTest::keyClick(behind, Qt::Key_Space);
    QTest::mouseClick(behind, Qt::LeftButton);
    auto* update_entry = find(window(), QStringLiteral("关于"));
    QTest::keyClick(update_entry, Qt::Key_Return);
    settle();
    EXPECT_FALSE(app().busy_root.has_value());
    EXPECT_EQ(app().page, app::Page::Comfy);
    EXPECT_TRUE(find(window(), "dialog-layer")->isVisible());

    // Return presses the focused button: here, cancel.
    press(Qt::Key_Return);
    EXPECT_FALSE(find(window(), "dialog-layer")->isVisible());
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(focused(), opener);

    // Escape cancels from anywhere; Return on the confirm button confirms.
    app::open_confirm(window(),
                      {QStringLiteral("卸载插件"), QString(), QStringLiteral("卸载"), [&confirmed] { ++confirmed; }});
    settle();
    QTest::keyClick(behind, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(find(window(), "dialog-layer")->isVisible());
    app::open_confirm(window(),
                      {QStringLiteral("卸载插件"), QString(), QStringLiteral("卸载"), [&confirmed] { ++confirmed; }});
    settle();
    press(Qt::Key_Tab);
    press(Qt::Key_Return);
    EXPECT_EQ(confirmed, 1);

    // A re-render while the dialog is open keeps the opener, and the focus goes back to it.
    focus_on(opener);
    QWidget* opener_widget = QApplication::focusWidget();
    app::open_confirm(window(), {QStringLiteral("卸载插件"), QString(), QStringLiteral("卸载"), {}});
    app().render_now();
    settle();
    press(Qt::Key_Escape);
    EXPECT_EQ(QApplication::focusWidget(), opener_widget);
    EXPECT_EQ(focused(), opener);
}

TEST_F(KeyboardTest, TabReachesEveryClickableInReadingOrderAndKeysPressThem) {
    open_active(true);
    app().select_page(app::Page::About);
    settle();
    focus_on(QStringLiteral("ComfyUI 接入"));
    const auto walk = tab_walk(6);
    EXPECT_EQ(walk, (std::vector<QString>{"账号", "关于", "rail-account", "check-update", "link-site", "link-terms"}));
    // No invisible stop: every stop is a visible control.
    for (const QString& id : walk) EXPECT_TRUE(find(window(), id)->isVisible()) << id.toStdString();

    press(Qt::Key_Return);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_TRUE(opened_[0].toString().endsWith("/privacy")) << opened_[0].toString().toStdString();

    focus_on(QStringLiteral("账号"));
    press(Qt::Key_Space);
    EXPECT_EQ(app().page, app::Page::Account);
    // The selected tab keeps the focus across the re-render.
    EXPECT_EQ(focused(), "账号");
    focus_on(QStringLiteral("rail-account"));
    app().select_page(app::Page::About);
    settle();
    press(Qt::Key_Space);
    EXPECT_EQ(app().page, app::Page::Account);
}

TEST_F(KeyboardTest, FocusStaysOnTheControlAcrossReRenders) {
    open_active(true);
    show_two_installs();
    const QString test = id_of("test", second_);
    focus_on(test);
    press(Qt::Key_Space);
    ASSERT_TRUE(app().busy_root.has_value());
    EXPECT_EQ(focused(), test);
    EXPECT_TRUE(find(window(), test)->property("loading").toBool());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !app().busy_root; }, 10000));
    settle();
    EXPECT_EQ(focused(), test);

    // A control that is gone hands the focus on to the next one in its place.
    focus_on(id_of("upgrade", first_));
    app().installs[0].plugin->version = comfy::bundled_version();
    app().render_now();
    settle();
    EXPECT_EQ(focused(), id_of("uninstall", first_));
}

TEST_F(KeyboardTest, ScreenReadersGetNamesRolesAndStates) {
    open_active(true);
    show_two_installs();

    QAccessibleInterface* tab = accessible(find(window(), QStringLiteral("ComfyUI 接入")));
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->role(), QAccessible::PageTab);
    EXPECT_TRUE(tab->state().selected);
    EXPECT_TRUE(tab->state().focusable);
    EXPECT_FALSE(accessible(find(window(), QStringLiteral("关于")))->state().selected);
    EXPECT_EQ(accessible(find(window(), QStringLiteral("rail-account")))->role(), QAccessible::Button);

    // Repeated buttons say whose they are; a cut path reads whole.
    const QString title = QString::fromStdString(comfy::Install{.path = second_}.title());
    auto* test = accessible(find(window(), id_of("test", second_)));
    EXPECT_EQ(test->text(QAccessible::Name), QStringLiteral("测试连接 · %1").arg(title));
    EXPECT_EQ(test->role(), QAccessible::Button);
    auto* path = find(window(), id_of("card", second_))->findChild<QWidget*>("path");
    EXPECT_EQ(accessible(path)->text(QAccessible::Name),
              QString::fromStdString(comfy::Install{.path = second_}.pretty_path()));
    // A path too long for the card is cut in its middle on screen, not for the reader or the tip.
    const stdfs::path deep =
        home_.path() / "Projects/2025/client-deliveries/a-rather-long-folder-name/and-another-one/ComfyUI";
    app().installs.push_back({deep, std::nullopt, {}});
    app().render_now();
    settle();
    auto* cut = find(window(), id_of("card", deep))->findChild<QWidget*>("path");
    const QString whole = QString::fromStdString(comfy::pretty_path(deep));
    ASSERT_TRUE(QString::fromStdString(comfy::Install{.path = deep}.pretty_path()).contains(QStringLiteral("…")));
    EXPECT_EQ(accessible(cut)->text(QAccessible::Name), whole);
    EXPECT_EQ(cut->toolTip(), whole);

    // Pressing a page tab through its interface switches the page.
    accessible(find(window(), QStringLiteral("关于")))
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(app().page, app::Page::About);
    QAccessibleInterface* link = accessible(find(window(), QStringLiteral("link-site")));
    EXPECT_EQ(link->role(), QAccessible::Link);
    EXPECT_FALSE(link->text(QAccessible::Name).isEmpty());
    ASSERT_TRUE(link->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(opened_.size(), 1u);

    // The window reads as the product; the small spaced-out heading as its word.
    QAccessibleInterface* frame = accessible(window());
    EXPECT_EQ(frame->role(), QAccessible::Window);
    EXPECT_EQ(frame->text(QAccessible::Name), "PELK Desktop");
    QStringList headings;
    for (auto* label : find(window(), "about-page")->findChildren<QLabel*>()) {
        if (label->text().contains(QChar(0x200A))) headings << accessible(label)->text(QAccessible::Name);
    }
    EXPECT_EQ(headings, QStringList{"About"});

    app::open_confirm(window(),
                      {QStringLiteral("卸载插件"), QStringLiteral("会删掉插件。"), QStringLiteral("卸载"), {}});
    settle();
    QAccessibleInterface* dialog = accessible(find(window(), "dialog"));
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_EQ(dialog->text(QAccessible::Name), "卸载插件");
    EXPECT_EQ(dialog->text(QAccessible::Description), "会删掉插件。");
    press(Qt::Key_Escape);

    app::push_toast(window(), {app::Toast::Kind::Error, QString(), QStringLiteral("服务暂时不可用，请稍后再试")});
    settle();
    QAccessibleInterface* toast = accessible(find(find(window(), "toast-layer"), "toast"));
    EXPECT_EQ(toast->role(), QAccessible::Notification);
    EXPECT_EQ(toast->text(QAccessible::Name), "服务暂时不可用，请稍后再试");
}

// While the uninstall dialog is open, a screen reader can press the dialog's buttons and
// nothing behind it: the press action is withdrawn there, and asking for it does nothing.
TEST_F(KeyboardTest, TheDialogIsModalForScreenReadersToo) {
    open_active(true);
    const comfy::Plugin configured{
        .dir = "/plugin", .version = "0.0.1", .config = comfy::PluginConfig{"pk_live_0123", "https://pelk.ai"}};
    first_ = home_.path() / "ComfyUI";
    second_ = home_.path() / "Documents/ComfyUI";
    app().installs = {{first_, configured, {}}, {second_, std::nullopt, {}}};
    app().render_now();
    settle();
    app().confirm_uninstall(app().installs[0]);
    settle();

    QAccessibleInterface* dialog = accessible(find(window(), "dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_TRUE(dialog->state().modal);
    const QString press = QAccessibleActionInterface::pressAction();
    for (const char* id : {"dialog-cancel", "dialog-confirm"}) {
        EXPECT_TRUE(accessible(find(window(), id))->actionInterface()->actionNames().contains(press)) << id;
    }

    const QString install = id_of("install", second_);
    EXPECT_TRUE(accessible(find(window(), install))->text(QAccessible::Name).startsWith("安装插件 · "));
    for (const QString& id : {install, id_of("test", first_), QStringLiteral("关于"), QStringLiteral("rail-account")}) {
        SCOPED_TRACE(id.toStdString());
        QAccessibleActionInterface* actions = accessible(find(window(), id))->actionInterface();
        ASSERT_NE(actions, nullptr);
        EXPECT_FALSE(actions->actionNames().contains(press));
        actions->doAction(press);
        settle();
    }
    EXPECT_FALSE(app().busy_root.has_value());
    EXPECT_EQ(app().page, app::Page::Comfy);
    EXPECT_TRUE(find(window(), "dialog-layer")->isVisible());

    // Closed, the page takes presses again.
    press_escape_on_dialog();
    EXPECT_TRUE(accessible(find(window(), install))->actionInterface()->actionNames().contains(press));
    accessible(find(window(), QStringLiteral("关于")))->actionInterface()->doAction(press);
    settle();
    EXPECT_EQ(app().page, app::Page::About);
}

// The first Tab or Backtab shows the ring even where it finds no other control to go to, and
// the focus stays where it was.
TEST_F(KeyboardTest, TabShowsTheRingOnTheOnlyControl) {
    for (const auto key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Backtab");
        open_active(false);
        QWidget* sign_in = find(window(), QStringLiteral("sign-in"));
        ASSERT_NE(sign_in, nullptr);
        sign_in->setFocus(Qt::OtherFocusReason);
        settle();
        ASSERT_FALSE(sign_in->property("focus_ring").toBool());
        press(key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_EQ(QApplication::focusWidget(), sign_in);
        EXPECT_TRUE(sign_in->property("focus_ring").toBool());
    }
}

// The rail's page tabs are a tab list: Up and Down go round it, Home and End to its ends, and
// the page follows the focus.
TEST_F(KeyboardTest, ArrowKeysMoveAlongThePageTabs) {
    open_active(true);
    focus_on(QStringLiteral("ComfyUI 接入"));
    struct Step {
        Qt::Key key;
        const char* focused;
        app::Page page;
    };
    const Step steps[] = {
        {Qt::Key_Down, "账号", app::Page::Account},       {Qt::Key_Down, "关于", app::Page::About},
        {Qt::Key_Down, "ComfyUI 接入", app::Page::Comfy}, {Qt::Key_Up, "关于", app::Page::About},
        {Qt::Key_Home, "ComfyUI 接入", app::Page::Comfy}, {Qt::Key_End, "关于", app::Page::About},
        {Qt::Key_Up, "账号", app::Page::Account},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.focused);
        press(step.key);
        EXPECT_EQ(focused(), step.focused);
        EXPECT_EQ(app().page, step.page);
        EXPECT_TRUE(QApplication::focusWidget()->property("focus_ring").toBool());
    }
    // Elsewhere the arrows move nothing.
    focus_on(QStringLiteral("rail-account"));
    press(Qt::Key_Up);
    EXPECT_EQ(focused(), "rail-account");
    EXPECT_EQ(app().page, app::Page::Account);
}

TEST_F(KeyboardTest, EscapeDismissesTheNewestToastUnlessADialogIsOpen) {
    open_active(true);
    focus_on(QStringLiteral("rescan"));
    const auto toast = [this](const char* message) {
        app::push_toast(window(), {app::Toast::Kind::Info, QString(), QString::fromUtf8(message), 60000});
        settle();
    };
    toast("第一条");
    toast("第二条");
    press(Qt::Key_Escape);
    EXPECT_EQ(toasts(), (std::vector<QStringList>{{"info", "第一条"}}));

    // With a dialog open, Escape is the dialog's.
    app::open_confirm(window(), {QStringLiteral("卸载插件"), QString(), QStringLiteral("卸载"), {}});
    settle();
    press(Qt::Key_Escape);
    EXPECT_FALSE(find(window(), "dialog-layer")->isVisible());
    EXPECT_EQ(toasts().size(), 1u);

    press(Qt::Key_Escape);
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(focused(), "rescan");
    press(Qt::Key_Escape);
    EXPECT_EQ(focused(), "rescan");
}

// A toast holding the focus or under the pointer outlives one of the same time left alone, and
// goes once it is let go.
TEST_F(KeyboardTest, AToastStaysWhileItHoldsTheFocusOrThePointer) {
    open_active(true);
    focus_on(QStringLiteral("ComfyUI 接入"));
    enum class Hold { Focus, Pointer };
    for (const Hold hold : {Hold::Focus, Hold::Pointer}) {
        SCOPED_TRACE(hold == Hold::Focus ? "focus" : "pointer");
        app::push_toast(window(), {app::Toast::Kind::Info, QString(), QStringLiteral("拿住的"), 50});
        settle();
        QWidget* held = find(find(window(), "toast-layer"), "toast");
        ASSERT_NE(held, nullptr);
        if (hold == Hold::Focus) {
            held->setFocus(Qt::TabFocusReason);
        } else {
            QCursor::setPos(held->mapToGlobal(held->rect().center()));
        }
        app::push_toast(window(), {app::Toast::Kind::Info, QString(), QStringLiteral("放开的"), 50});
        settle();
        ASSERT_TRUE(QTest::qWaitFor([this] { return toasts().size() == 1; }, 5000));
        EXPECT_EQ(toasts(), (std::vector<QStringList>{{"info", "拿住的"}}));

        if (hold == Hold::Focus) {
            focus_on(QStringLiteral("ComfyUI 接入"));
        } else {
            QCursor::setPos(window()->mapToGlobal(QPoint(0, window()->height() - 1)));
        }
        EXPECT_TRUE(QTest::qWaitFor([this] { return toasts().empty(); }, 5000));
    }
}

// Wherever the focus is, no toast stands over it.
TEST_F(KeyboardTest, AToastNeverCoversTheFocusedControl) {
    open_active(true);
    show_two_installs();
    focus_on(QStringLiteral("ComfyUI 接入"));
    std::vector<QString> stops = tab_walk(12);
    ASSERT_NE(std::find(stops.begin(), stops.end(), QStringLiteral("rescan")), stops.end());
    const auto global = [](const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
    for (const QString& id : stops) {
        SCOPED_TRACE(id.toStdString());
        focus_on(id);
        app::push_toast(window(),
                        {app::Toast::Kind::Warning, QStringLiteral("标题"), QStringLiteral("一条提示"), 60000});
        settle();
        QWidget* control = QApplication::focusWidget();
        for (QWidget* toast : find(window(), "toast-layer")->findChildren<QWidget*>("toast")) {
            EXPECT_FALSE(global(toast).intersects(global(control)));
        }
        press(Qt::Key_Escape);
    }
}

// A toast that comes while another window has the keyboard (the folder panel answering) keeps
// clear of the control the focus goes back to, at once: without a window manager nothing
// tells the window that it is active again.
TEST_F(KeyboardTest, AToastFromBehindAnotherWindowKeepsClearOfTheControlFocusReturnsTo) {
    open_active(true);
    focus_on(QStringLiteral("add-root"));
    QWidget* control = QApplication::focusWidget();
    ASSERT_NE(control, nullptr);
    QWidget panel;
    panel.setFocusPolicy(Qt::StrongFocus);
    panel.show();
    QApplication::setActiveWindow(&panel);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    panel.setFocus();

    app::push_toast(window(), {app::Toast::Kind::Warning, QStringLiteral("请选到含有 custom_nodes 的那一层"),
                               QStringLiteral("这个目录里没有 ComfyUI")});
    settle();
    ASSERT_EQ(window()->focusWidget(), control);
    const auto global = [](const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
    for (QWidget* toast : find(window(), "toast-layer")->findChildren<QWidget*>("toast")) {
        EXPECT_FALSE(global(toast).intersects(global(control)));
    }
}

TEST_F(KeyboardTest, ASignInWhoseBrowserDidNotOpenOffersTheLink) {
    browser_opens_ = false;
    open_active(false);
    focus_on(QStringLiteral("sign-in"));
    press(Qt::Key_Space);
    const auto* waiting = std::get_if<app::LoginState::Waiting>(&app().login.state);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(toasts(),
              (std::vector<QStringList>{{"warning", "浏览器没能打开，请点「复制链接」，粘贴到任意浏览器里完成登录"}}));

    focus_on(QStringLiteral("copy-link"));
    press(Qt::Key_Space);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(waiting->url));
    EXPECT_EQ(toasts().back(), (QStringList{"success", "链接已复制"}));
    app().cancel_login();
    settle();

    // The sign-in error is a notification with its sentence, so it is spoken as it appears.
    app().login.state = app::LoginState::Failed{"等待授权超时，请重新登录"};
    app().render_now();
    QAccessibleInterface* error = accessible(find(window(), "login-error"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->role(), QAccessible::Notification);
    EXPECT_EQ(error->text(QAccessible::Name), "等待授权超时，请重新登录");
}

TEST(ButtonLook, LoadingKeepsTheWidthAndKeyboardFocusShowsARing) {
    for (const auto kind : {ui::ButtonKind::Ghost, ui::ButtonKind::Primary, ui::ButtonKind::Danger}) {
        std::unique_ptr<QWidget> idle(
            ui::button("b", QStringLiteral("测试连接"), kind, ui::ButtonSize::Small, std::nullopt, false, {}));
        std::unique_ptr<QWidget> busy(
            ui::button("b", QStringLiteral("测试连接"), kind, ui::ButtonSize::Small, std::nullopt, true, {}));
        EXPECT_EQ(idle->sizeHint(), busy->sizeHint());

        QWidget holder;
        idle->setParent(&holder);
        auto* other = new QPushButton(&holder);
        holder.show();
        QApplication::setActiveWindow(&holder);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&holder));
        other->setFocus();
        const QImage plain = idle->grab().toImage();
        idle->setFocus(Qt::TabFocusReason);
        const QImage focused = idle->grab().toImage();
        EXPECT_NE(plain, focused) << "a focused button looks the same";
        other->setFocus();
        idle->setFocus(Qt::MouseFocusReason);
        EXPECT_EQ(idle->grab().toImage(), plain) << "a click drew the keyboard's ring";
        idle->setParent(nullptr);
    }
}

// The window's shortcuts: pages by number and in turn while signed in, none behind a dialog or
// before sign-in, and Ctrl+W / Ctrl+Q close the window.
TEST_F(KeyboardTest, ShortcutsSwitchPagesAndCloseTheWindow) {
    open_active(true);
    const auto key = [&](Qt::Key k, Qt::KeyboardModifiers modifiers) {
        QTest::keyClick(window(), k, modifiers);
        settle();
        return app().page;
    };
    EXPECT_EQ(key(Qt::Key_2, Qt::ControlModifier), app::Page::Account);
    EXPECT_EQ(key(Qt::Key_3, Qt::ControlModifier), app::Page::About);
    EXPECT_EQ(key(Qt::Key_Tab, Qt::ControlModifier), app::Page::Comfy);
    // Ctrl+Shift+Tab in both the spellings keyboard maps give it.
    EXPECT_EQ(key(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier), app::Page::About);
    EXPECT_EQ(key(Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier), app::Page::Account);
    EXPECT_EQ(key(Qt::Key_1, Qt::ControlModifier), app::Page::Comfy);

    app::open_confirm(window(), {.title = QStringLiteral("卸载？"),
                                 .body = QString(),
                                 .confirm_label = QStringLiteral("卸载"),
                                 .on_confirm = [] {}});
    settle();
    EXPECT_EQ(key(Qt::Key_2, Qt::ControlModifier), app::Page::Comfy) << "switched behind the dialog";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    settle();

    EXPECT_EQ(key(Qt::Key_W, Qt::ControlModifier), app::Page::Comfy);
    EXPECT_FALSE(window()->isVisible());
    show();
    QApplication::setActiveWindow(window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    key(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window()->isVisible());
}

// With the focus on a page tab, a page shortcut takes the focus to the chosen page's tab, as
// the arrow keys do.
TEST_F(KeyboardTest, PageShortcutsMoveTheFocusAlongTheTabs) {
    open_active(true);
    QWidget* comfy = find(window(), QStringLiteral("ComfyUI 接入"));
    ASSERT_NE(comfy, nullptr);
    comfy->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_3, Qt::ControlModifier);
    settle();
    EXPECT_EQ(app().page, app::Page::About);
    EXPECT_EQ(QApplication::focusWidget(), find(window(), QStringLiteral("关于")));
    EXPECT_TRUE(QApplication::focusWidget()->property("focus_ring").toBool());
}

// From a page's content, a page shortcut moves the focus into the chosen page, whose name a
// screen reader says first: the page the focus is now in carries it.
TEST_F(KeyboardTest, APageShortcutFromTheContentLandsInAPageNamedByItsTitle) {
    open_active(true);
    focus_on(QStringLiteral("rescan"));
    const struct {
        Qt::Key key;
        const char* named;
    } cases[] = {{Qt::Key_2, "账号"}, {Qt::Key_3, "关于 PELK Desktop"}, {Qt::Key_1, "接入 ComfyUI"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        QTest::keyClick(window(), c.key, Qt::ControlModifier);
        settle();
        QWidget* control = QApplication::focusWidget();
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(control->property("focus_ring").toBool()) << focused().toStdString();
        QString page;
        for (QAccessibleInterface* around = accessible(control)->parent(); around && page.isEmpty();
             around = around->parent()) {
            if (around->role() == QAccessible::Pane) page = around->text(QAccessible::Name);
        }
        EXPECT_EQ(page, QString::fromUtf8(c.named)) << focused().toStdString();
    }
}

TEST_F(KeyboardTest, PageShortcutsWaitForSignIn) {
    open_active(false);
    QTest::keyClick(window(), Qt::Key_3, Qt::ControlModifier);
    settle();
    EXPECT_EQ(app().page, app::Page::Comfy);
    EXPECT_NE(in_view("login-page"), nullptr);
}

}  // namespace
