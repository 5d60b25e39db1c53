/*
 * Checks the interface's small building blocks on their own: label spacing, colour parsing, tone
 * colours, buttons, wrapped paragraphs and tool tips. Many tests walk a table of inputs and
 * expected results, so a new case is usually one more row. The button tests share a fixture that
 * shows a button in a host widget and counts how often its action runs. Tests that need laid-out
 * widgets or delivered events call settle() before they look at the result.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QApplication>
#include <QTest>
#include <QTextDocument>

#include "ui/blocks.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace ui = pelk_desktop::ui;
namespace theme = pelk_desktop::theme;

namespace {

QString u16(const char16_t* text) { return QString::fromUtf16(text); }

// Called outside a running event loop, processEvents() leaves deleteLater() requests pending. The
// DeferredDelete events are therefore sent explicitly, and the null receiver means those of all
// objects.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(EyebrowText, SpacesUpperCasedCharactersWithHairSpaces) {
    struct Case {
        QString label;
        QString expected;
    };
    // A hair space goes between characters and not after the last one: seven letters get six
    // spaces, while a single letter or an empty label gets none.
    const Case cases[] = {
        {"comfyui", u16(u"C\u200AO\u200AM\u200AF\u200AY\u200AU\u200AI")},
        {"Account", u16(u"A\u200AC\u200AC\u200AO\u200AU\u200AN\u200AT")},
        {"a", "A"},
        {"", ""},
        {"中文", u16(u"中\u200A文")},
        // A character outside the basic plane stays whole.
        {u16(u"\U0001F600x"), u16(u"\U0001F600\u200AX")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::eyebrow_text(c.label), c.expected) << c.label.toStdString();
    }
}

TEST(ThemeHex, ReadsAlphaLast) {
    struct Case {
        const char* text;
        QColor expected;
    };
    // QColor's own string parser reads eight digits as #AARRGGBB. Here the first row must give red
    // 0x2F and alpha 0x24, not alpha 0x2F, and six digits must come out fully opaque with alpha
    // 0xFF.
    const Case cases[] = {
        {"#2F7CF624", QColor(0x2F, 0x7C, 0xF6, 0x24)}, {"#2F7CF6", QColor(0x2F, 0x7C, 0xF6, 0xFF)},
        {"#2f7cf6b8", QColor(0x2F, 0x7C, 0xF6, 0xB8)}, {"#00000000", QColor(0, 0, 0, 0)},
        {"#FFFFFF0F", QColor(0xFF, 0xFF, 0xFF, 0x0F)},
    };
    for (const Case& c : cases) {
        const QColor parsed = theme::hex(c.text);
        // An invalid QColor still returns a value from rgba(), so validity is settled before the
        // channels are compared.
        ASSERT_TRUE(parsed.isValid()) << c.text;
        EXPECT_EQ(parsed.rgba(), c.expected.rgba()) << c.text;
    }
}

TEST(ThemeHex, RejectsMalformedText) {
    // Valid text is exactly '#' and six or eight hex digits, so five, seven and nine digits fail,
    // and so does white space at either end or inside. The plus sign is listed because number
    // parsers often accept one.
    for (const char* text : {"", "#", "2F7CF6", "2F7CF624", "#2F7CF", "#2F7CF62", "#2F7CF6246", "#GG7CF6", "#2F7CF6 ",
                             " #2F7CF6", "#2F7C F6", "#+F7CF6", "##2F7CF6", "#2F7CF6\n"}) {
        EXPECT_FALSE(theme::hex(text).isValid()) << '"' << text << '"';
    }
}

TEST(Tone, Colours) {
    struct Case {
        ui::Tone::Value tone;
        const char* fill;
        const char* text;
    };
    const Case cases[] = {
        {ui::Tone::Neutral, "#FFFFFF0F", "#A1A1AA"},
        {ui::Tone::Accent, "#2F7CF626", "#8AB8FF"},
        {ui::Tone::Success, "#31C48D24", "#6EE7B7"},
        {ui::Tone::Warning, "#E3A00826", "#FCD34D"},
    };
    for (const Case& c : cases) {
        const ui::ToneColors colours = ui::Tone::colors(c.tone);
        // The expected side goes through theme::hex as well, so these rows mean something only
        // while the ThemeHex tests pass.
        EXPECT_EQ(colours.fill.rgba(), theme::hex(c.fill).rgba()) << c.fill;
        EXPECT_EQ(colours.text.rgba(), theme::hex(c.text).rgba()) << c.text;
    }
}

class ButtonTest : public ::testing::Test {
protected:
    ui::Button* make(bool loading, ui::ButtonKind kind = ui::ButtonKind::Primary,
                     ui::ButtonSize size = ui::ButtonSize::Large) {
        ui::Button* b = ui::button(QStringLiteral("the-button"), QStringLiteral("安装"), kind, size, std::nullopt,
                                   loading, [this] { ++clicks_; });
        // From here the host owns the button and deletes it with the fixture, unless a test
        // deletes it sooner.
        b->setParent(host_.get());
        host_->resize(300, 100);
        b->move(10, 10);
        host_->show();
        b->show();
        settle();
        return b;
    }

    std::unique_ptr<QWidget> host_ = std::make_unique<QWidget>();
    int clicks_ = 0;
};

TEST_F(ButtonTest, ReadyButtonRunsItsActionOncePerClick) {
    ui::Button* b = make(false);
    EXPECT_EQ(b->objectName(), "the-button");
    EXPECT_EQ(b->text(), "安装");
    EXPECT_FALSE(b->property("loading").toBool());
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(clicks_, 1);
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(clicks_, 2);
}

// Return and Enter press a focused button as Space does, also outside any dialog.
TEST_F(ButtonTest, ReturnEnterAndSpacePressAFocusedButtonOnce) {
    ui::Button* b = make(false);
    b->setFocus();
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Space, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}};
    int expected = 0;
    // The count has to read 1, 2 and 3 after the three keys. A key that acted on both press and
    // release would add two and fail at once.
    for (const auto& [key, modifiers] : keys) {
        QTest::keyClick(b, key, modifiers);
        settle();
        EXPECT_EQ(clicks_, ++expected) << key;
    }
    QTest::keyClick(b, Qt::Key_Return, Qt::ControlModifier);
    settle();
    EXPECT_EQ(clicks_, expected) << "Ctrl+Return is left to shortcuts";
}

TEST_F(ButtonTest, LoadingButtonStaysEnabledAndIgnoresClicks) {
    ui::Button* b = make(true);
    EXPECT_TRUE(b->property("loading").toBool());
    // The button is still enabled, so the clicks below must be dropped because of the loading
    // state and not by Qt's own handling of disabled widgets.
    EXPECT_TRUE(b->isEnabled());
    QTest::mouseClick(b, Qt::LeftButton);
    b->setFocus();
    QTest::keyClick(b, Qt::Key_Space);
    QTest::keyClick(b, Qt::Key_Return);
    // A call to click() bypasses mouse and key events, so it covers the route that event filtering
    // alone would leave open.
    b->click();
    settle();
    EXPECT_EQ(clicks_, 0);
}

TEST_F(ButtonTest, KindAndSizeProperties) {
    struct Case {
        ui::ButtonKind kind;
        ui::ButtonSize size;
        const char* kind_name;
        const char* sizing;
        int height;
    };
    const Case cases[] = {
        {ui::ButtonKind::Primary, ui::ButtonSize::Large, "primary", "large", 40},
        {ui::ButtonKind::Ghost, ui::ButtonSize::Small, "ghost", "small", 28},
        {ui::ButtonKind::Danger, ui::ButtonSize::Small, "danger", "small", 28},
        {ui::ButtonKind::Danger, ui::ButtonSize::Large, "danger", "large", 40},
    };
    for (const Case& c : cases) {
        ui::Button* b = make(false, c.kind, c.size);
        EXPECT_EQ(b->property("kind").toString(), c.kind_name);
        EXPECT_EQ(b->property("sizing").toString(), c.sizing);
        b->ensurePolished();
        EXPECT_EQ(b->sizeHint().height(), c.height) << c.sizing;
        // Deleting a child also takes it out of host_, so the next row's button does not lie over
        // this one at the same position.
        delete b;
    }
}

// The header's subtitle wraps within its 440 px even when the window offers more.
TEST(PageHeader, LongSubtitleWrapsWithinItsWidth) {
    struct Case {
        QString subtitle;
        bool wraps;
    };
    const Case cases[] = {
        {QStringLiteral("短的副标题。"), false},
        {QStringLiteral("把 pelk 插件装进本机的 ComfyUI。装好后在节点菜单的 pelk 分类下能找到高清放大节点，"
                        "积分与网页工作台是同一份，在这里提交和在网页里提交花的是同一个余额。"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtitle.toStdString());
        QWidget window;
        QBoxLayout* column = ui::column_layout(&window, 0, {38, 30, 38, 30});
        QWidget* header = ui::page_header(QStringLiteral("About"), QStringLiteral("标题"), c.subtitle);
        column->addWidget(header);
        // The stretch takes up the spare height of the window, so the subtitle keeps the height
        // its text needs and the line checks below hold.
        column->addStretch(1);
        window.resize(1000, 700);
        window.show();
        settle();

        // Eyebrow, title, subtitle. (Paragraph has no meta-object, so findChild cannot tell it apart.)
        ASSERT_EQ(header->layout()->count(), 3);
        auto* subtitle = dynamic_cast<ui::Paragraph*>(header->layout()->itemAt(2)->widget());
        ASSERT_NE(subtitle, nullptr);
        EXPECT_EQ(subtitle->text(), c.subtitle);
        EXPECT_LE(subtitle->width(), 440);
        if (c.wraps) {
            // One line is 21 px high, so wrapped text must measure a whole multiple such as 42 or
            // 63. It must also reach what heightForWidth() asks for, or the last line would be
            // cut.
            EXPECT_GT(subtitle->height(), 21);
            EXPECT_EQ(subtitle->height() % 21, 0);
            EXPECT_GE(subtitle->height(), subtitle->heightForWidth(subtitle->width()));
        } else {
            EXPECT_EQ(subtitle->height(), 21);
        }
    }
}

// Heights are remembered per width; a new font must not leave the old line count behind.
TEST(Paragraph, MeasuresAgainAfterAFontChange) {
    const QString words =
        QStringLiteral("把 pelk 插件装进本机的 ComfyUI。装好后在节点菜单的 pelk 分类下能找到高清放大节点。");
    std::unique_ptr<ui::Paragraph> block(ui::paragraph(words, 12, ui::colour::TEXT, 18, QWIDGETSIZE_MAX));
    const int small = block->heightForWidth(300);
    // Asking twice for one width must give one answer, whether it is measured or remembered.
    EXPECT_EQ(block->heightForWidth(300), small);
    const int small_natural = block->sizeHint().width();

    block->setFont(theme::font(24));
    // The width stays at 300, so a height remembered under that width would be returned unchanged
    // if setFont() did not discard it.
    EXPECT_GT(block->heightForWidth(300), small);
    EXPECT_GT(block->sizeHint().width(), small_natural);
}

}  // namespace

namespace {

// A cut path's tool tip shows the whole path as it is, also one that looks like markup.
TEST(ElidedLabelToolTip, ShowsTheWholeTextAsPlainText) {
    for (const QString path : {QStringLiteral("/home/me/ComfyUI"), QStringLiteral("/home/<b>me</b>/ComfyUI"),
                               QStringLiteral("/srv/a & b/<i>x"), QStringLiteral("<qt>/home/me</qt>")}) {
        SCOPED_TRACE(path.toStdString());
        const pelk_desktop::ui::ElidedLabel label(path);
        const QString tip = label.toolTip();
        QTextDocument shown;
        // Decides between markup and plain text as Qt's tool tips do. A raw
        // "/home/<b>me</b>/ComfyUI" would be taken for markup and shown as "/home/me/ComfyUI", so
        // the label has to hand over a form that survives this step.
        if (Qt::mightBeRichText(tip)) {
            shown.setHtml(tip);
        } else {
            shown.setPlainText(tip);
        }
        EXPECT_EQ(shown.toPlainText(), path);
        EXPECT_EQ(label.accessibleName(), path);
    }
}

}  // namespace
