/*
 * Describes the ComfyUI page as a new widget tree on each call: a header with two buttons, then
 * one card per installation, or a single placeholder card while the list is empty. For an
 * installation, the facts are first reduced to a set of booleans, and the status pill, the note
 * and the buttons are all chosen from those, so they agree with each other. A card is keyed by its
 * path and compared by its inputs, so that an unchanged one need not be described again. Button
 * presses call the app object through guarded pointers; the code here only reads the app's fields.
 */
#include <filesystem>
#include <optional>
#include <string>

#include "app/pelk_app.h"
#include "core/comfy.h"
#include "core/fs.h"
#include "core/text.h"
#include "ui/blocks.h"
#include "ui/reconcile.h"
#include "app/pages/pages.h"

namespace pelk_desktop::app::pages::comfy {

using namespace pelk_desktop::ui;
// Their words are the toolkit's `text` blocks; the core's text helpers are named in full.
using ui::text;

namespace {

using pelk_desktop::comfy::Install;

// What a card shows follows from these facts about its installation.
struct Flags {
    // The plain facts come first and the exceptions after them; flags_of fills them by name, and
    // C++ requires those names in this declaration order, so a reordering here must be repeated
    // there.
    bool installed = false;
    bool configured = false;
    // Also false when there is no plugin at all, so test `installed` before reading this as
    // "outdated".
    bool up_to_date = false;
    // True only for the installation whose root is the app's busy_root; the other cards keep their
    // buttons usable while one works.
    bool busy = false;
    // Installed newer than the carried version: never offered the carried one.
    bool newer = false;
    // A checkout with ".git", which the app neither upgrades nor removes.
    bool dev_copy = false;
    // Signed in, and the key is not written on its own because another user can change the
    // folder: the user may still install and write it, after a warning.
    bool key_withheld = false;

    // Defaulted, so a new flag joins the comparison by itself and a change in it reaches the
    // card's signature.
    bool operator==(const Flags&) const = default;
};

struct Pill {
    QString label;
    Tone::Value tone;
};

// When signed out, api_key stays empty, which also makes key_withheld false: there is no key to
// withhold. Each test on the plugin starts with `install.plugin &&`, since the optional may not be
// dereferenced when nothing is installed.
Flags flags_of(const Install& install, const app::PelkApp& app) {
    std::optional<std::string> api_key;
    if (app.session) api_key = app.session->api_key;
    return {
        .installed = install.plugin.has_value(),
        .configured = pelk_desktop::comfy::is_configured(install, api_key),
        .up_to_date = install.plugin && pelk_desktop::comfy::is_current(*install.plugin),
        .busy = app.busy_root && fs::same_path(*app.busy_root, install.path),
        .newer = install.plugin && pelk_desktop::comfy::is_newer(install.plugin->version),
        .dev_copy = install.plugin && install.plugin->dev_copy,
        .key_withheld =
            install.shared && install.plugin && api_key && !pelk_desktop::comfy::is_configured(install, api_key),
    };
}

// The first match wins, so the order is the priority. An unconfigured development copy reads
// "还没配置好", because missing configuration matters before its kind. `newer` must stay ahead of the
// up_to_date test: with configured and newer set but up_to_date false, the pill says it is newer
// than the built-in version instead of offering an upgrade.
Pill status_pill(const Flags& flags) {
    if (!flags.installed) return {QStringLiteral("未安装插件"), Tone::Neutral};
    if (!flags.configured) return {QStringLiteral("还没配置好"), Tone::Warning};
    if (flags.dev_copy) return {QStringLiteral("开发副本"), Tone::Neutral};
    if (flags.newer) return {QStringLiteral("比内置版本新"), Tone::Success};
    if (!flags.up_to_date) return {QStringLiteral("有新版本可以升级"), Tone::Warning};
    return {QStringLiteral("已就绪"), Tone::Success};
}

// One line at most, the strongest reason first: a symlink is explained as such even if its target
// is also a development copy. key_withheld implies not configured, so those two never compete. An
// empty result is meaningful: footer() then puts a stretch in place of the note.
QString note_of(const Install& install, const Flags& flags) {
    if (install.plugin && install.plugin->symlink)
        return QStringLiteral("这里的插件是一个软链，更新请到它指向的源目录");
    if (flags.dev_copy) return QStringLiteral("这是开发副本（有 .git），由你手动管理：这里不会升级或删除它");
    if (flags.key_withheld) return qstring(pelk_desktop::comfy::SHARED_FOLDER);
    if (flags.configured) return QStringLiteral("改过配置后，ComfyUI 需要重启一次才会读到");
    return {};
}

// The element id of one of a card's controls: stable for as long as the root stays listed,
// and distinct per root even when the folder name is not valid UTF-8.
QString card_id(const char* control, const std::filesystem::path& root) {
    // Control "test" with root /opt/ComfyUI gives "test-/opt/ComfyUI". Both values go through a
    // single arg() call, so a "%2" inside a folder name is not taken for a placeholder.
    return QStringLiteral("%1-%2").arg(QLatin1String(control),
                                       qstring(pelk_desktop::text::to_valid_utf8(root.native())));
}

// The bundled version may be unknown; the label then drops the number instead of showing a bare
// "v".
QString upgrade_label() {
    const std::optional<std::string>& version = pelk_desktop::comfy::bundled_version();
    return version ? QStringLiteral("升级到 v%1").arg(qstring(*version)) : QStringLiteral("升级");
}

QString up_to_date_label() {
    const std::optional<std::string>& version = pelk_desktop::comfy::bundled_version();
    return version ? QStringLiteral("已是最新 v%1").arg(qstring(*version)) : QStringLiteral("已是最新");
}

// Used only when flags.newer is set, that is, after is_newer accepted this plugin's version; the
// empty fallback merely keeps the read defined without one.
QString newer_label(const pelk_desktop::comfy::Plugin& plugin) {
    return QStringLiteral("已装 v%1，比内置版本新").arg(qstring(plugin.version.value_or("")));
}

// The id is a parameter because the header and the empty card can show this button at the same
// time, and each needs its own. QPointer becomes null when the app object is destroyed, so a late
// press does nothing.
Button* add_root_button(app::PelkApp& app, const QString& id, const QString& label) {
    return button(id, label, ButtonKind::Ghost, ButtonSize::Small, assets::path(assets::AppIcon::FolderOpen), false,
                  [guard = QPointer<app::PelkApp>(&app)] {
                      if (guard) guard->add_manual_root();
                  });
}

// Used for both the page root and the visible heading, so the two names cannot drift apart.
const QString TITLE = QStringLiteral("接入 ComfyUI");

QWidget* header(app::PelkApp& app) {
    auto* holder = new QWidget;
    QBoxLayout* row = row_layout(holder, 20);
    row->addWidget(
        page_header(
            QStringLiteral("ComfyUI"), TITLE,
            QStringLiteral("把 pelk 插件装进本机的 ComfyUI。装好后在节点菜单的 pelk 分类下能找到高清放大节点。")),
        1, Qt::AlignTop);

    auto* controls = new QWidget;
    // Fixed in both directions, so the heading, which has the stretch factor, takes the spare
    // width and the buttons keep their natural size.
    controls->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QBoxLayout* buttons = row_layout(controls, 8);
    buttons->addWidget(add_root_button(app, QStringLiteral("add-root"), QStringLiteral("手动添加")), 0,
                       Qt::AlignVCenter);
    // app.scanning goes into the same argument in which the cards pass flags.busy, so the button
    // follows a running scan.
    buttons->addWidget(button(QStringLiteral("rescan"), QStringLiteral("重新扫描"), ButtonKind::Ghost,
                              ButtonSize::Small, assets::path(assets::AppIcon::Refresh), app.scanning,
                              [guard = QPointer<app::PelkApp>(&app)] {
                                  if (guard) guard->rescan();
                              }),
                       0, Qt::AlignVCenter);
    row->addWidget(controls, 0, Qt::AlignTop);
    return holder;
}

// A card whose content sits in its middle.
Surface* centred_card(QWidget* content) {
    Surface* box = card();
    box->layout()->addWidget(content);
    box->layout()->setAlignment(content, Qt::AlignHCenter);
    return box;
}

QWidget* scanning_card() {
    auto* content = new QWidget;
    QBoxLayout* column = column_layout(content, 12, {0, 54, 0, 54});
    column->addWidget(new Spinner(20, colour::ACCENT), 0, Qt::AlignHCenter);
    column->addWidget(text(QStringLiteral("正在找本机的 ComfyUI"), 13, colour::TEXT_MUTED), 0, Qt::AlignHCenter);
    return centred_card(content);
}

QWidget* empty_card(app::PelkApp& app) {
    auto* content = new QWidget;
    QBoxLayout* column = column_layout(content);
    column->addWidget(
        empty_state(
            QStringLiteral("没找到 ComfyUI"),
            QStringLiteral("常见的安装位置都翻过了。如果装在别处，用「手动添加」选到含有 custom_nodes 的那一层。")),
        0, Qt::AlignHCenter);
    // This wrapper exists to carry the bottom margin of 30 under the button.
    auto* action = new QWidget;
    QBoxLayout* action_box = row_layout(action, 0, {0, 0, 0, 30});
    action_box->addWidget(add_root_button(app, QStringLiteral("empty-add"), QStringLiteral("手动添加目录")));
    column->addWidget(action, 0, Qt::AlignHCenter);
    return centred_card(content);
}

// The card's rows are plain layouts rather than wrapper widgets: a page lists many cards, and
// every widget costs a style-sheet polish on each re-render.
QBoxLayout* identity(const Install& install, const Flags& flags) {
    // Created without a parent widget: the layout that receives it through addLayout() takes
    // ownership, and its widgets get their parent at that point.
    QBoxLayout* row = row_layout(nullptr, 16);

    QBoxLayout* names = column_layout(nullptr, 7);
    QBoxLayout* title_row = row_layout(nullptr, 9);
    ElidedLabel* title = elided_text(qstring(install.title()), 14.5, colour::TEXT);
    title->setObjectName(QStringLiteral("title"));
    title_row->addWidget(title, 0, Qt::AlignVCenter);
    title_row->addWidget(tag(qstring(install.source.label()), Tone::Neutral), 0, Qt::AlignVCenter);
    title_row->addStretch(1);
    names->addLayout(title_row);
    ElidedLabel* path = elided_text(qstring(install.pretty_path()), 11.5, colour::TEXT_FAINT, true);
    path->setObjectName(QStringLiteral("path"));
    // Set separately from the displayed text: one comes from the installation's pretty_path(), the
    // other from the free function applied to the path. Changing one leaves the other as it was.
    path->set_whole_text(qstring(pelk_desktop::comfy::pretty_path(install.path)));
    names->addWidget(path);
    names->setAlignment(Qt::AlignTop);
    row->addLayout(names, 1);

    const Pill pill = status_pill(flags);
    QWidget* status = tag(pill.label, pill.tone);
    status->setObjectName(QStringLiteral("status"));
    row->addWidget(status, 0, Qt::AlignTop);
    return row;
}

// Adds the buttons from left to right and returns early where the rest cannot apply. An
// installation without a plugin ends after the install button, a development copy ends before the
// uninstall button.
QWidget* actions(app::PelkApp& app, const Install& install, const Flags& flags) {
    QPointer<app::PelkApp> guard(&app);
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("actions"));
    holder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QBoxLayout* row = row_layout(holder, 8);
    // Every card has the same buttons: each says whose it is to a screen reader.
    const auto add = [row, owner = qstring(install.title())](QWidget* control) {
        // Status labels are added through here too; they are not QPushButtons, so the cast gives
        // null and they keep their plain text. A button "卸载" on a card titled "ComfyUI" is
        // announced as "卸载 · ComfyUI".
        if (auto* pressable = qobject_cast<QPushButton*>(control)) {
            pressable->setAccessibleName(QStringLiteral("%1 · %2").arg(pressable->text(), owner));
        }
        row->addWidget(control, 0, Qt::AlignVCenter);
    };
    // Shared by the install, upgrade and write-key buttons, which all end in request_install().
    // The installation is captured by copy, because the list it comes from can be replaced while
    // the button is still on screen.
    const auto install_action = [guard, install] {
        if (guard) guard->request_install(install);
    };

    if (flags.configured) {
        add(button(card_id("test", install.path), QStringLiteral("测试连接"), ButtonKind::Ghost, ButtonSize::Small,
                   std::nullopt, flags.busy, [guard, root = install.path] {
                       if (guard) guard->test_connection(root);
                   }));
    }
    // flags.installed mirrors install.plugin.has_value(), so this return is what makes the
    // unchecked install.plugin accesses below valid.
    if (!flags.installed) {
        add(button(card_id("install", install.path), QStringLiteral("安装插件"), ButtonKind::Primary, ButtonSize::Small,
                   assets::path(assets::AppIcon::Download), flags.busy, install_action));
        return holder;
    }
    // A symlinked plugin gets no upgrade button even when outdated; its note sends the user to the
    // source folder instead.
    if (!install.plugin->symlink && !flags.up_to_date && !flags.newer && !flags.dev_copy) {
        add(button(card_id("upgrade", install.path), upgrade_label(), ButtonKind::Primary, ButtonSize::Small,
                   assets::path(assets::AppIcon::Download), flags.busy, install_action));
    }
    // Requires up_to_date while the upgrade button requires the opposite, so a card never shows
    // both. An outdated plugin needs no separate button for the key, since upgrading runs the same
    // action.
    if (flags.key_withheld && flags.up_to_date && !install.plugin->symlink && !flags.dev_copy) {
        add(button(card_id("write-key", install.path), QStringLiteral("写入密钥"), ButtonKind::Primary,
                   ButtonSize::Small, assets::path(assets::AppIcon::ShieldCheck), flags.busy, install_action));
    }
    // If both flags were set, `newer` would decide the label and the element id alike.
    if (flags.up_to_date || flags.newer) {
        const QString label = flags.newer ? newer_label(*install.plugin) : up_to_date_label();
        QLabel* current = text(label, 12.5, colour::TEXT_FAINT);
        current->setObjectName(flags.newer ? QStringLiteral("newer") : QStringLiteral("up-to-date"));
        current->setContentsMargins(4, 0, 4, 0);
        add(current);
    }
    // A development copy keeps the test button and version label added above, but gets no
    // uninstall button. A symlink that is not one passes on and does get it.
    if (flags.dev_copy) return holder;
    add(button(card_id("uninstall", install.path), QStringLiteral("卸载"), ButtonKind::Ghost, ButtonSize::Small,
               std::nullopt, flags.busy, [guard, install] {
                   if (guard) guard->confirm_uninstall(install);
               }));
    return holder;
}

// The note or, without one, an empty stretch takes the spare width, so the actions stay at the
// right edge in both cases.
QBoxLayout* footer(app::PelkApp& app, const Install& install, const Flags& flags) {
    QBoxLayout* row = row_layout(nullptr, 12);
    if (const QString line = note_of(install, flags); !line.isEmpty()) {
        // QWIDGETSIZE_MAX is Qt's upper bound for a widget's size, so the note is limited by the
        // row and not by a width of its own.
        Paragraph* words = paragraph(line, 12, colour::TEXT_FAINT, 18, QWIDGETSIZE_MAX);
        words->setObjectName(QStringLiteral("note"));
        row->addWidget(words, 1, Qt::AlignVCenter);
    } else {
        row->addStretch(1);
    }
    row->addWidget(actions(app, install, flags), 0, Qt::AlignVCenter);
    return row;
}

// Everything a card shows and does follows from its installation and these flags.
struct CardInputs {
    // Held by value, so a stored signature stays comparable after app.installs has changed.
    Install install;
    Flags flags;

    // Compares the whole Install too, so a change in its data counts even when every flag stays
    // the same.
    bool operator==(const CardInputs&) const = default;
};

QWidget* describe_card(app::PelkApp& app, const Install& install, const Flags& flags) {
    Surface* box = card();
    // The cast is unchecked: it relies on card() having installed a box layout.
    auto* column = static_cast<QBoxLayout*>(box->layout());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    column->addLayout(identity(install, flags));
    column->addWidget(hairline());
    column->addLayout(footer(app, install, flags));
    return box;
}

// The flags are worked out on every render; only describing the card can be skipped. When an
// action starts on one root, `busy` flips for that card alone and the signatures of the others
// still match. The lambda borrows locals by reference, so it is valid only during this call.
QWidget* install_card(app::PelkApp& app, const Install& install) {
    const Flags flags = flags_of(install, app);
    return unchanged_or(card_id("card", install.path), Signature(CardInputs{install, flags}),
                        [&] { return describe_card(app, install, flags); });
}

QWidget* body(app::PelkApp& app) {
    // The scanning card appears only while nothing is listed. A rescan with known installations
    // leaves their cards in place.
    if (app.installs.empty()) return app.scanning ? scanning_card() : empty_card(app);
    auto* list = new QWidget;
    QBoxLayout* column = column_layout(list, 12);
    for (const Install& install : app.installs) column->addWidget(install_card(app, install));
    return list;
}

}  // namespace

QWidget* render(app::PelkApp& app) {
    PageRoot page = page_root(QStringLiteral("comfy-page"), TITLE);
    page.column->addWidget(header(app));
    page.column->addWidget(body(app));
    // Takes the leftover height, so a short list stays at the top and its cards are not stretched.
    page.column->addStretch(1);
    return page.widget;
}

}  // namespace pelk_desktop::app::pages::comfy
