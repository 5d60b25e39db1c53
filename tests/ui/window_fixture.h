#pragma once

// The window under a fresh home, and small helpers to look inside what it shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QStringList>
#include <QLayout>
#include <QTest>
#include <QWidget>

#include "app/pelk_app.h"
#include "app/startup.h"
#include "app/task.h"
#include "support/temp_home.h"
#include "ui/accessible.h"
#include "ui/widgets.h"

// Readable texts in test failure messages (found by argument-dependent lookup, so global).
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace ui_test {

namespace app = pelk_desktop::app;
namespace settings = pelk_desktop::settings;

// Runs queued calls (a pending re-render) and deletes what was handed to deleteLater.
inline void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The named widget under `root` if it is a T, else null. (Some widgets carry no
// meta-object, so findChild<T*> would take any widget of their base class for them.)
template <typename T = QWidget>
T* find(const QWidget* root, const QString& name) {
    return root ? dynamic_cast<T*>(root->findChild<QWidget*>(name)) : nullptr;
}

// A settings file with the given account object (or JSON null), skipped version (JSON text)
// and service base URL.
inline std::string settings_json(const std::string& account, const std::string& skipped = "null",
                                 const std::string& base_url = "https://pelk.ai") {
    return "{\n"
           "  \"base_url\": \"" +
           base_url +
           "\",\n"
           "  \"account\": " +
           account +
           ",\n"
           "  \"extra_comfy_roots\": [],\n"
           "  \"skipped_version\": " +
           skipped +
           "\n"
           "}";
}

// What happens on screen, in order: a notification starting to show ("shown <name>") and the
// focus arriving at a control ("focus <id>").
class ShownAndFocused : public QObject {
public:
    ShownAndFocused() { qApp->installEventFilter(this); }
    ~ShownAndFocused() override { qApp->removeEventFilter(this); }
    QStringList events;

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(target);
        if (!widget) return false;
        if (event->type() == QEvent::Show && pelk_desktop::ui::accessible_role(widget) == QAccessible::Notification) {
            events << "shown " + widget->accessibleName();
        }
        if (event->type() == QEvent::FocusIn) events << "focus " + widget->objectName();
        return false;
    }
};

// What a tree shows and offers, in the order its layouts place it: per widget its id, its text
// or label, whether it is loading, its spoken name and whether it is hidden. Two trees that
// give the same lines look and act the same.
inline void describe_tree(const QWidget* widget, QStringList& lines);

inline void describe_layout(const QLayout* layout, QStringList& lines) {
    for (int i = 0; layout && i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget()) describe_tree(item->widget(), lines);
        if (item->layout()) describe_layout(item->layout(), lines);
    }
}

inline void describe_tree(const QWidget* widget, QStringList& lines) {
    QString said;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) said = label->text();
    if (const auto* paragraph = dynamic_cast<const pelk_desktop::ui::Paragraph*>(widget)) said = paragraph->text();
    if (const auto* button = dynamic_cast<const pelk_desktop::ui::Button*>(widget)) {
        said = button->text() + (button->loading() ? QStringLiteral(" (loading)") : QString());
    }
    lines << QStringList{widget->objectName(), said, widget->accessibleName(),
                         widget->isHidden() ? QStringLiteral("hidden") : QString()}
                 .join(QLatin1Char('|'));
    describe_layout(widget->layout(), lines);
}

inline QStringList tree_of(const QWidget* widget) {
    QStringList lines;
    if (widget) describe_tree(widget, lines);
    return lines;
}

class WindowTest : public ::testing::Test {
protected:
    // Writes a file into the data folder before the window is opened.
    void put(const std::string& name, const std::string& bytes) const { home_.put(name, bytes); }

    void open() { window_ = app::open_window(); }

    // Opens the window with a session for the given account and a known balance.
    void open_signed_in(std::string name = "林小满", std::string email = "xiaoman@example.com") {
        open();
        sign_in(std::move(name), std::move(email));
    }

    // Gives the open window a session for the given account and a known balance, and renders.
    void sign_in(std::string name = "林小满", std::string email = "xiaoman@example.com") {
        app().session = app::Session{"pk_live_0123456789abcdef", {std::move(email), std::move(name), "pk_live_0123"}};
        app().balance = 1280;
        app().render_now();
    }

    void show() {
        window()->show();
        settle();
    }

    QWidget* window() const { return window_.widget.get(); }
    app::PelkApp& app() const { return *window_.app; }

    // The tree the app shows now (the one it replaced may still await deletion).
    QWidget* view() const {
        QLayoutItem* item = app().focus->layout()->itemAt(0);
        return item ? item->widget() : nullptr;
    }

    template <typename T = QWidget>
    T* in_view(const QString& name) const {
        return find<T>(view(), name);
    }

    // Clicks the named widget of the current view; fails the test when there is none.
    void click(const QString& name) {
        auto* target = in_view<QWidget>(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
    }

    // Every toast on screen: its kind, then its title when it has one, then its message.
    std::vector<QStringList> toasts() const {
        std::vector<QStringList> shown;
        for (QWidget* toast : find(window(), "toast-layer")->findChildren<QWidget*>("toast")) {
            QStringList texts{toast->property("kind").toString()};
            for (auto* label : toast->findChildren<QLabel*>()) texts << label->text();
            for (QWidget* widget : toast->findChildren<QWidget*>()) {
                if (auto* message = dynamic_cast<pelk_desktop::ui::Paragraph*>(widget)) texts << message->text();
            }
            shown.push_back(texts);
        }
        return shown;
    }

    TempHome home_;
    app::Window window_{};
};

}  // namespace ui_test
