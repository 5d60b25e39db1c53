#include <QChildEvent>
#include <QPointer>
#include <QProxyStyle>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "ui/theme.h"
#include "window_fixture.h"

using namespace ui_test;
using app::Page;

namespace {

// Counts the trees placed into the app's view.
class RootCounter : public QObject {
public:
    explicit RootCounter(QWidget* view) { view->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded) {
            const QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->objectName() == QLatin1String("root")) ++count;
        }
        return false;
    }
};

// The app's style, counting the widgets it polishes while it is installed; the theme's own
// style comes back when the counter goes.
class PolishCounter {
public:
    PolishCounter() { QApplication::setStyle(new Counting(&count)); }
    ~PolishCounter() { pelk_desktop::theme::apply(*qApp); }
    PolishCounter(const PolishCounter&) = delete;
    PolishCounter& operator=(const PolishCounter&) = delete;

    int count = 0;

private:
    class Counting : public QProxyStyle {
    public:
        explicit Counting(int* count) : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), count_(count) {}
        using QProxyStyle::polish;
        void polish(QWidget* widget) override {
            ++*count_;
            QProxyStyle::polish(widget);
        }

    private:
        int* count_;
    };
};

class RenderTest : public WindowTest {
protected:
    // Makes the page `id` of the current tree `height` px tall, so it scrolls in the window.
    void stretch(const QString& id, int height = 3000) {
        auto* area = in_view<QScrollArea>(id);
        ASSERT_NE(area, nullptr) << id.toStdString();
        auto* filler = new QWidget;
        filler->setObjectName(QStringLiteral("filler"));
        filler->setMinimumHeight(height);
        area->widget()->layout()->addWidget(filler);
    }

    QScrollBar* bar(const QString& id) const {
        auto* area = in_view<QScrollArea>(id);
        return area ? area->verticalScrollBar() : nullptr;
    }
};

TEST_F(RenderTest, NotifyCallsCoalesceIntoOneRender) {
    open_signed_in();
    show();
    RootCounter roots(app().focus);
    QPointer<QWidget> before = view();

    app().notify();
    app().notify();
    app().select_page(Page::About);
    app().notify();
    // Nothing is rebuilt until the queued render runs.
    EXPECT_EQ(view(), before.data());
    EXPECT_EQ(roots.count, 0);

    settle();
    EXPECT_EQ(roots.count, 1);
    EXPECT_NE(view(), before.data());
    EXPECT_TRUE(before.isNull());
    EXPECT_NE(in_view("about-page"), nullptr);
    // Exactly one tree is left in the view.
    EXPECT_EQ(app().focus->findChildren<QWidget*>(QStringLiteral("root"), Qt::FindDirectChildrenOnly).size(), 1);

    // A later request renders again.
    app().notify();
    settle();
    EXPECT_EQ(roots.count, 2);
}

// Under the application style sheet a widget moved into the window after it was polished is
// polished again with everything below it; a page built apart and moved in level by level
// would be styled several times over on every render.
TEST_F(RenderTest, ARenderPolishesEachNewWidgetOnce) {
    PolishCounter polish;
    open_signed_in();
    for (int i = 0; i < 6; ++i) {
        const auto root = home_.path() / ("install-" + std::to_string(i)) / "ComfyUI";
        app().installs.push_back({root, std::nullopt, {}});
    }
    show();
    app().render_now();
    settle();

    polish.count = 0;
    app().render_now();
    settle();
    const auto widgets = view()->findChildren<QWidget*>().size() + 1;
    // A scroll area polishes its two scroll bars and its content once more when it is set up.
    const auto scroll_area_extras = 3 * view()->findChildren<QScrollArea*>().size();
    EXPECT_GT(polish.count, 0);
    EXPECT_LE(polish.count, widgets + scroll_area_extras);
}

TEST_F(RenderTest, ReplacedTreeIsHiddenAtOnce) {
    open_signed_in();
    show();
    QPointer<QWidget> before = view();
    app().render_now();
    ASSERT_FALSE(before.isNull());
    EXPECT_FALSE(before->isVisible());
    EXPECT_NE(view(), before.data());
    settle();
    EXPECT_TRUE(before.isNull());
    EXPECT_TRUE(view()->isVisible());
}

TEST_F(RenderTest, PageKeepsItsScrollOffsetAcrossRenders) {
    open_signed_in();
    window()->resize(880, 600);
    stretch("comfy-page");
    show();
    QScrollBar* scroll = bar("comfy-page");
    ASSERT_NE(scroll, nullptr);
    ASSERT_GE(scroll->maximum(), 500);
    scroll->setValue(500);

    app().render_now();
    stretch("comfy-page");
    settle();
    ASSERT_NE(bar("comfy-page"), scroll);
    EXPECT_EQ(bar("comfy-page")->value(), 500);

    // Through a notify as well, and again from the restored offset.
    bar("comfy-page")->setValue(320);
    app().notify();
    settle();
    stretch("comfy-page");
    settle();
    EXPECT_EQ(bar("comfy-page")->value(), 320);
}

TEST_F(RenderTest, ScrollOffsetsArePerPage) {
    open_signed_in();
    window()->resize(880, 600);
    stretch("comfy-page");
    show();
    bar("comfy-page")->setValue(400);

    app().select_page(Page::About);
    settle();
    stretch("about-page");
    settle();
    ASSERT_NE(bar("about-page"), nullptr);
    EXPECT_EQ(bar("about-page")->value(), 0);
    bar("about-page")->setValue(150);

    app().select_page(Page::Comfy);
    settle();
    stretch("comfy-page");
    settle();
    EXPECT_EQ(bar("comfy-page")->value(), 400);

    app().select_page(Page::About);
    settle();
    stretch("about-page");
    settle();
    EXPECT_EQ(bar("about-page")->value(), 150);
}

// A page that became shorter than the remembered offset shows its end.
TEST_F(RenderTest, ShorterPageClampsTheOffset) {
    open_signed_in();
    window()->resize(880, 600);
    stretch("comfy-page", 3000);
    show();
    bar("comfy-page")->setValue(2000);

    app().render_now();
    stretch("comfy-page", 1000);
    settle();
    QScrollBar* scroll = bar("comfy-page");
    ASSERT_GT(scroll->maximum(), 0);
    ASSERT_LT(scroll->maximum(), 2000);
    EXPECT_EQ(scroll->value(), scroll->maximum());
}

}  // namespace
