#include <functional>
#include <map>
#include <typeinfo>
#include <vector>

#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "core/comfy.h"
#include "core/update.h"
#include "ui/accessible.h"
#include "ui/reconcile.h"
#include "ui/theme.h"
#include "window_fixture.h"

using namespace ui_test;
using app::Page;

namespace {

namespace comfy = pelk_desktop::comfy;
namespace update = pelk_desktop::update;

// The app's style, counting the widgets of `window` it polishes while it is installed (not
// those of a render's description, which is never shown); the theme's own style comes back
// when the counter goes.
class PolishCounter {
public:
    explicit PolishCounter(QWidget* window) { QApplication::setStyle(new Counting(window, &times)); }
    ~PolishCounter() { pelk_desktop::theme::apply(*qApp); }
    PolishCounter(const PolishCounter&) = delete;
    PolishCounter& operator=(const PolishCounter&) = delete;

    int count() const {
        int sum = 0;
        for (const auto& [widget, polished] : times) sum += polished;
        return sum;
    }

    // How often each widget was polished.
    std::map<const QWidget*, int> times;

private:
    class Counting : public QProxyStyle {
    public:
        Counting(QWidget* window, std::map<const QWidget*, int>* times)
            : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), window_(window), times_(times) {}
        using QProxyStyle::polish;
        void polish(QWidget* widget) override {
            if (widget->window() == window_) ++(*times_)[widget];
            QProxyStyle::polish(widget);
        }

    private:
        QWidget* window_;
        std::map<const QWidget*, int>* times_;
    };
};

// The widgets a layout places, in its order, through its nested layouts.
void placed(QLayout* layout, std::vector<QWidget*>& into) {
    for (int i = 0; layout && i < layout->count(); ++i) {
        if (QWidget* widget = layout->itemAt(i)->widget()) {
            into.push_back(widget);
        } else {
            placed(layout->itemAt(i)->layout(), into);
        }
    }
}

// Every element under `widget` by its path from the root: at each level its id and class, or
// without an id, its class and place among the unnamed siblings of that class.
void elements(QWidget* widget, const QString& path, std::map<QString, QPointer<QWidget>>& into) {
    into.emplace(path, widget);
    if (auto* area = qobject_cast<QScrollArea*>(widget)) {
        if (area->widget()) elements(area->widget(), path + QStringLiteral("/content"), into);
        return;
    }
    std::vector<QWidget*> children;
    placed(widget->layout(), children);
    std::map<QString, int> seen;
    for (QWidget* child : children) {
        const QString kind = QString::fromLatin1(typeid(*child).name());
        const QString step = child->objectName().isEmpty()
                                 ? kind + QLatin1Char('@') + QString::number(seen[kind]++)
                                 : QLatin1Char('#') + child->objectName() + QLatin1Char(':') + kind;
        elements(child, path + QLatin1Char('/') + step, into);
    }
}

class RenderTest : public WindowTest {
protected:
    std::map<QString, QPointer<QWidget>> elements_now() const {
        std::map<QString, QPointer<QWidget>> found;
        elements(view(), QStringLiteral("root"), found);
        return found;
    }

    // Installations at made-up folders, the first `configured` of them with the plugin set
    // up for the session's key.
    void list_installs(int count) {
        const comfy::Plugin configured{
            .dir = "/plugin", .version = "0.0.1", .config = comfy::PluginConfig{"pk_live_0123", "https://pelk.ai"}};
        app().installs.clear();
        for (int i = 0; i < count; ++i) {
            app().installs.push_back({home_.path() / ("install-" + std::to_string(i)) / "ComfyUI",
                                      i % 2 == 0 ? std::optional(configured) : std::nullopt,
                                      {}});
        }
    }
};

TEST_F(RenderTest, NotifyCallsCoalesceIntoOneRender) {
    open_signed_in();
    show();
    QPointer<QWidget> before = view();
    QPointer<QWidget> rail = in_view("rail");

    app().notify();
    app().notify();
    app().select_page(Page::About);
    app().notify();
    // Nothing changes until the queued render runs.
    EXPECT_NE(in_view("comfy-page"), nullptr);
    EXPECT_EQ(in_view("about-page"), nullptr);

    settle();
    EXPECT_NE(in_view("about-page"), nullptr);
    EXPECT_EQ(in_view("comfy-page"), nullptr);
    // The view and what stayed in it are the same widgets.
    EXPECT_EQ(view(), before.data());
    EXPECT_EQ(in_view("rail"), rail.data());
    EXPECT_EQ(app().focus->findChildren<QWidget*>(QStringLiteral("root"), Qt::FindDirectChildrenOnly).size(), 1);

    // A later request renders again.
    app().balance = 960;
    app().notify();
    settle();
    EXPECT_EQ(in_view<QLabel>("rail-balance")->text(), "960 积分");
}

// Each page, one state change: every element described before and after keeps its widget
// object.
TEST_F(RenderTest, ElementsThatStayKeepTheirWidgets) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"sign-in page, a failure shows", [this] { open(); },
         [this] { app().login.state = app::LoginState::Failed{"浏览器没有打开"}; }},
        {"sign-in page, the wait starts", [this] { open(); },
         [this] {
             app().login.state = app::LoginState::Waiting{"https://pelk.ai/login", {}};
         }},
        {"ComfyUI page, one card busy",
         [this] {
             open_signed_in();
             list_installs(4);
         },
         [this] { app().busy_root = app().installs[2].path; }},
        {"ComfyUI page, a card goes",
         [this] {
             open_signed_in();
             list_installs(4);
         },
         [this] { app().installs.erase(app().installs.begin() + 1); }},
        {"account page, a new balance",
         [this] {
             open_signed_in();
             app().page = Page::Account;
         },
         [this] { app().balance = 960; }},
        {"about page, the check runs",
         [this] {
             open_signed_in();
             app().page = Page::About;
         },
         [this] { app().update.state = update::Status::Checking{}; }},
        {"about page, an offer arrives",
         [this] {
             open_signed_in();
             app().page = Page::About;
         },
         [this] { app().update.state = update::Status::Available{{.version = "9.0.0", .notes = "修复了若干问题"}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        app().render_now();
        show();
        const auto before = elements_now();

        c.change();
        app().render_now();
        settle();
        const auto after = elements_now();

        int stayed = 0;
        for (const auto& [path, widget] : before) {
            SCOPED_TRACE(path.toStdString());
            const auto now = after.find(path);
            if (now == after.end()) continue;
            ++stayed;
            EXPECT_EQ(now->second.data(), widget.data());
        }
        EXPECT_GE(stayed, 6);
        window_ = {};
        settle();
    }
}

// A re-render polishes only what it adds: nothing when nothing changed, one card's widgets
// when one installation is added.
TEST_F(RenderTest, ARenderPolishesOnlyNewWidgets) {
    open_signed_in();
    PolishCounter polish(window());
    list_installs(6);
    app().render_now();
    show();

    polish.times.clear();
    app().render_now();
    settle();
    EXPECT_EQ(polish.count(), 0);

    list_installs(7);
    app().render_now();
    settle();
    QWidget* added = in_view(QStringLiteral("card-%1").arg(QString::fromStdString(app().installs[6].path.string())));
    ASSERT_NE(added, nullptr);
    const auto card_widgets = added->findChildren<QWidget*>().size() + 1;
    EXPECT_GT(polish.count(), 0);
    EXPECT_LE(polish.count(), card_widgets);
}

// The signed-in window moves in where the sign-in page was and is styled once, in place: a
// widget styled before it reaches its final parent is styled again there, which made the
// first render after signing in cost twice what it should.
TEST_F(RenderTest, TheFirstRenderPolishesEachWidgetOnce) {
    open();
    list_installs(4);
    show();
    PolishCounter polish(window());
    polish.times.clear();

    sign_in();
    settle();
    QWidget* page = in_view("comfy-page");
    ASSERT_NE(page, nullptr);
    const QList<QWidget*> described = page->findChildren<QWidget*>();
    ASSERT_NE(find(page, QStringLiteral("card-%1").arg(QString::fromStdString(app().installs[3].path.string()))),
              nullptr);
    for (const QWidget* widget : described) {
        SCOPED_TRACE(std::string(typeid(*widget).name()) + " " + widget->objectName().toStdString());
        EXPECT_EQ(polish.times[widget], 1);
    }
    for (const auto& [widget, polished] : polish.times) EXPECT_EQ(polished, 1);
}

// The page's scroll area stays, so its offset does; a page that became shorter shows its end.
TEST_F(RenderTest, ThePageKeepsItsScrollOffset) {
    open_signed_in();
    window()->resize(880, 600);
    list_installs(12);
    app().render_now();
    show();
    auto* area = in_view<QScrollArea>("comfy-page");
    ASSERT_NE(area, nullptr);
    QScrollBar* scroll = area->verticalScrollBar();
    ASSERT_GE(scroll->maximum(), 500);
    scroll->setValue(500);

    app().busy_root = app().installs[5].path;
    app().notify();
    settle();
    EXPECT_EQ(in_view<QScrollArea>("comfy-page"), area);
    EXPECT_EQ(scroll->value(), 500);

    scroll->setValue(scroll->maximum());
    list_installs(4);
    app().notify();
    settle();
    ASSERT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());
}

// Somebody hearing the accessibility events, as a screen reader would (this platform has no
// bridge to one).
class AccessibilityOn {
public:
    AccessibilityOn() {
        pelk_desktop::ui::send_accessibility_events_to([](QAccessibleEvent*) {});
    }
    ~AccessibilityOn() { pelk_desktop::ui::send_accessibility_events_to({}); }
    AccessibilityOn(const AccessibilityOn&) = delete;
    AccessibilityOn& operator=(const AccessibilityOn&) = delete;
};

// While a screen reader listens, a retired widget leaves the window at once and hands its
// focus on, but is deleted only later, so an object the reader was just told about still
// answers when it asks.
TEST(Retire, LeavesTheWindowAtOnceAndIsDeletedLater) {
    const AccessibilityOn reader;
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    QPointer<QPushButton> gone = new QPushButton(QStringLiteral("一"));
    auto* next = new QPushButton(QStringLiteral("二"));
    column->addWidget(gone);
    column->addWidget(next);
    window.show();
    QApplication::setActiveWindow(&window);
    gone->setFocus();
    ASSERT_TRUE(gone->hasFocus());

    pelk_desktop::ui::retire(gone, pelk_desktop::ui::Deletion::Immediate, std::chrono::milliseconds(50));
    EXPECT_FALSE(gone.isNull());
    EXPECT_FALSE(window.isAncestorOf(gone));
    EXPECT_FALSE(gone->isVisible());
    EXPECT_EQ(column->indexOf(gone.data()), -1);
    EXPECT_EQ(QApplication::focusWidget(), next);
    EXPECT_TRUE(QTest::qWaitFor([&gone] { return gone.isNull(); }, 5000));
}

// A card that goes and comes back while its old widget is still retiring is a whole card
// again, not a stand-in for the retired one.
TEST_F(RenderTest, ACardThatComesBackIsBuiltAgain) {
    const AccessibilityOn reader;
    open_signed_in();
    list_installs(3);
    app().render_now();
    show();
    const auto comeback = app().installs[1];
    const QString id = QStringLiteral("card-%1").arg(QString::fromStdString(comeback.path.string()));
    QPointer<QWidget> first = in_view(id);
    ASSERT_NE(first, nullptr);

    app().installs.erase(app().installs.begin() + 1);
    app().render_now();
    settle();
    EXPECT_EQ(in_view(id), nullptr);
    ASSERT_FALSE(first.isNull());

    app().installs.insert(app().installs.begin() + 1, comeback);
    app().render_now();
    settle();
    QWidget* again = in_view(id);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, first.data());
    EXPECT_NE(find(again, "title"), nullptr);
    EXPECT_TRUE(again->isVisible());
}

// The controls under `widget` that Tab stops at, in the order the page shows them: through
// each layout in turn, into a scroll area's content.
void controls_in_tree_order(QWidget* widget, std::vector<QWidget*>& into) {
    if (widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus)) into.push_back(widget);
    if (auto* area = qobject_cast<QScrollArea*>(widget)) {
        if (area->widget()) controls_in_tree_order(area->widget(), into);
        return;
    }
    std::vector<QWidget*> children;
    placed(widget->layout(), children);
    for (QWidget* child : children) controls_in_tree_order(child, into);
}

// The same controls in the order Tab visits them.
std::vector<QWidget*> controls_in_tab_order(QWidget* root) {
    std::vector<QWidget*> order;
    QWidget* window = root->window();
    for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain()) {
        if (root->isAncestorOf(w) && w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) order.push_back(w);
    }
    return order;
}

// Controls that a render adds (a card's new buttons once its plugin is in) take their place in
// the Tab order where they are shown, not after everything else in the window.
TEST_F(RenderTest, TabFollowsThePageAfterARender) {
    open_signed_in();
    list_installs(4);
    app().render_now();
    show();
    app().installs[1].plugin = app().installs[0].plugin;
    app().render_now();
    settle();

    std::vector<QWidget*> shown;
    controls_in_tree_order(view(), shown);
    ASSERT_GE(shown.size(), 10u);
    EXPECT_EQ(controls_in_tab_order(view()), shown);
}

// The focused control going (安装插件 once the plugin is in) leaves the focus in its own card,
// with the ring the keyboard showed: a second Return must not reach the next card's 安装插件.
TEST_F(RenderTest, FocusStaysInTheCardWhoseControlWent) {
    open_signed_in();
    list_installs(4);
    app().render_now();
    show();
    const auto root = QString::fromStdString(app().installs[1].path.string());
    QWidget* install = in_view(QStringLiteral("install-%1").arg(root));
    ASSERT_NE(install, nullptr);
    install->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(install->hasFocus());

    app().installs[1].plugin = app().installs[0].plugin;
    app().render_now();
    settle();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused, in_view(QStringLiteral("test-%1").arg(root)));
    EXPECT_TRUE(focused->property("focus_ring").toBool());
}

}  // namespace
