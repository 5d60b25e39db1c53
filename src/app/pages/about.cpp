/*
 * Builds the About page: the product's name and version, the state of the update check, and links
 * to the site, its privacy page and the log folder. render assembles a new widget tree from what
 * PelkApp holds at that moment, so a changed state shows once the page is built again. The update
 * state is read in two places: update_controls picks the buttons and status_block the text below
 * them. Clicks go back to PelkApp through a QPointer, which makes them do nothing once the app
 * object is gone.
 */
#include <filesystem>
#include <vector>

#include <QFile>
#include <QUrl>

#include "app/pelk_app.h"
#include "core/comfy.h"
#include "core/platform.h"
#include "core/product.h"
#include "core/text.h"
#include "ui/accessible.h"
#include "ui/blocks.h"
#include "app/pages/pages.h"

namespace pelk_desktop::app::pages::about {

using namespace pelk_desktop::ui;
// Their words are the toolkit's `text` blocks; the core's text helpers are named in full.
using ui::text;

namespace {

// Known at compile time. It appears in the version line and in the tag that says an update has no
// build for this platform yet.
constexpr std::string_view PLATFORM = platform::CURRENT.name;

// Lines widgets up from the left at their own width; the stretch at the end takes the spare room
// that would otherwise spread them out. The holder becomes their parent and so owns them.
QWidget* row(int gap, const std::vector<QWidget*>& children) {
    auto* holder = new QWidget;
    QBoxLayout* layout = row_layout(holder, gap);
    for (QWidget* child : children) layout->addWidget(child, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return holder;
}

// Fills all three places in one arg call, so text inside one value cannot be mistaken for a later
// placeholder. A missing bundled version is shown as a dash.
QString version_line(const std::optional<std::string>& bundled_plugin) {
    return QStringLiteral("v%1  ·  %2  ·  内置插件 v%3")
        .arg(qstring(VERSION), qstring(PLATFORM), bundled_plugin ? qstring(*bundled_plugin) : QStringLiteral("—"));
}

// With an update on offer the check button gives way to skipping and downloading; without one only
// the check button is built. The offer pointer is used while building and is not captured, so the
// buttons do not depend on how long the manifest lives.
QWidget* update_controls(app::PelkApp& app) {
    QPointer<app::PelkApp> guard(&app);
    auto* controls = new QWidget;
    // Keeps the buttons at their preferred size, leaving the remaining width of the row to the
    // product name beside them.
    controls->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QBoxLayout* layout = row_layout(controls, 8);
    if (const update::Manifest* offer = app.offered_update()) {
        layout->addWidget(button(QStringLiteral("skip-version"), QStringLiteral("跳过这版"), ButtonKind::Ghost,
                                 ButtonSize::Small, std::nullopt, false, [guard] {
                                     if (guard) guard->skip_version();
                                 }));
        // A manifest can announce a version without a link for this platform. The update can then
        // be skipped but not downloaded, and available explains why with a warning tag.
        if (offer->link()) {
            layout->addWidget(button(QStringLiteral("go-download"), QStringLiteral("前往下载"), ButtonKind::Primary,
                                     ButtonSize::Small, assets::path(assets::AppIcon::Download), false, [guard] {
                                         if (guard) guard->open_download();
                                     }));
        }
        return controls;
    }
    // The button stays in place during a check and is told about it through its flag, so the row
    // keeps its layout.
    const bool checking = std::holds_alternative<update::Status::Checking>(app.update.state);
    layout->addWidget(button(QStringLiteral("check-update"), QStringLiteral("检查更新"), ButtonKind::Ghost,
                             ButtonSize::Small, assets::path(assets::AppIcon::Refresh), checking, [guard] {
                                 if (guard) guard->check_update();
                             }));
    return controls;
}

// Describes the offered version: a line of tags, then the release notes. Publication date and
// notes are optional and leave no gap when absent.
QWidget* available(const update::Manifest& manifest) {
    auto* block = new QWidget;
    QBoxLayout* column = column_layout(block, 10);
    std::vector<QWidget*> line = {tag(QStringLiteral("v%1").arg(qstring(manifest.version)), Tone::Accent)};
    if (!manifest.link()) line.push_back(tag(QStringLiteral("%1 版还没发布").arg(qstring(PLATFORM)), Tone::Warning));
    if (manifest.published_at) {
        QLabel* published = mono_text(qstring(*manifest.published_at), 11.5, colour::TEXT_FAINT);
        published->setObjectName(QStringLiteral("update-published"));
        line.push_back(published);
    }
    column->addWidget(row(9, line));
    // Notes made of spaces or line breaks alone would add an empty paragraph and its spacing, so
    // they count as none.
    if (pelk_desktop::text::has_non_space(manifest.notes)) {
        // QWIDGETSIZE_MAX is Qt's largest widget size and amounts to no limit here.
        Paragraph* notes = paragraph(qstring(manifest.notes), 12.5, colour::TEXT_MUTED, 20, QWIDGETSIZE_MAX);
        notes->setObjectName(QStringLiteral("update-notes"));
        column->addWidget(notes);
    }
    return block;
}

// An answer to a check is a notification, named by its sentence, when it is news; each answer
// is an element of its own (the id names it), so it is new, and spoken, whenever the answer
// changes. On a later visit of the page it is plain text.
QWidget* answer(QWidget* block, const QString& id, const QString& spoken, bool news) {
    block->setObjectName(id);
    if (news) {
        set_accessible_role(block, QAccessible::Notification);
        block->setAccessibleName(spoken);
    }
    return block;
}

QWidget* status_block(const update::Status& status, bool news) {
    // std::visit needs an overload for each alternative, so a new update state does not compile
    // until it has a block here. A local struct cannot use the function's own parameters, which is
    // why news is handed in as a member.
    struct Visitor {
        bool news;
        // Does not go through answer: a running check is no answer yet, so it gets no notification
        // role.
        QWidget* operator()(const update::Status::Checking&) const {
            QWidget* block =
                row(9, {new Spinner(14, colour::ACCENT), text(QStringLiteral("正在检查"), 12.5, colour::TEXT_MUTED)});
            block->setObjectName(QStringLiteral("update-checking"));
            return block;
        }
        QWidget* operator()(const update::Status::UpToDate&) const {
            // One string serves as the visible text and the spoken name, which keeps the two the
            // same.
            const QString latest = QStringLiteral("已是最新版本");
            return answer(row(9, {icon(assets::AppIcon::CircleCheck, 14, colour::SUCCESS),
                                  text(latest, 12.5, colour::TEXT_MUTED)}),
                          QStringLiteral("update-latest"), latest, news);
        }
        QWidget* operator()(const update::Status::Available& offer) const {
            const QString version = qstring(offer.manifest.version);
            // The version is part of the id, so an offer of 1.4.0 becomes update-available-1.4.0
            // and a later 1.5.0 is a different element, announced afresh.
            return answer(available(offer.manifest), QStringLiteral("update-available-%1").arg(version),
                          QStringLiteral("有新版本 v%1").arg(version), news);
        }
        // Shows the same words as a failed check, but plainly: there has been no check whose
        // answer could be news.
        QWidget* operator()(const update::Status::Idle&) const {
            QWidget* block = unknown();
            block->setObjectName(QStringLiteral("update-unknown"));
            return block;
        }
        // In a row of its own: a label's own accessible interface would hide the role.
        QWidget* operator()(const update::Status::Failed&) const {
            return answer(row(9, {unknown()}), QStringLiteral("update-failed"), unknown_text(), news);
        }
        static QString unknown_text() { return QStringLiteral("暂时查不到版本信息"); }
        static QWidget* unknown() { return text(unknown_text(), 12.5, colour::TEXT_FAINT); }
    };
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("update-status"));
    // The holder keeps the name update-status in every state, while the block inside carries the
    // name of the current one.
    column_layout(holder)->addWidget(std::visit(Visitor{news}, status.state));
    return holder;
}

QWidget* product_card(app::PelkApp& app) {
    Surface* product = card();
    // The cast is unchecked and relies on card() installing a box layout.
    QBoxLayout* layout = static_cast<QBoxLayout*>(product->layout());
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(18);

    auto* identity = new QWidget;
    QBoxLayout* identity_row = row_layout(identity, 14);
    identity_row->addWidget(brand_mark(44, false), 0, Qt::AlignVCenter);
    auto* names = new QWidget;
    names->setMinimumWidth(0);
    QBoxLayout* names_column = column_layout(names, 3);
    names_column->addWidget(text(qstring(PRODUCT_NAME), 15.5, colour::TEXT));
    QLabel* version = mono_text(version_line(pelk_desktop::comfy::bundled_version()), 12, colour::TEXT_FAINT);
    version->setObjectName(QStringLiteral("version-line"));
    names_column->addWidget(version);
    identity_row->addWidget(names, 1, Qt::AlignVCenter);
    identity_row->addWidget(update_controls(app), 0, Qt::AlignVCenter);

    layout->addWidget(identity);
    layout->addWidget(hairline());
    // Whether the answer is still news comes from the app and not from this page, since the
    // widgets are built anew and remember nothing of an earlier visit.
    layout->addWidget(status_block(app.update, app.update_answer_new));
    return product;
}

QWidget* links_card(app::PelkApp& app) {
    // The site and privacy links are built from the configured base address, so they follow it
    // when it changes and the page is rebuilt.
    const QString base = qstring(app.settings.base());
    Surface* links = card();
    // Each row brings 14 pixels of its own side padding, so 6 + 14 = 20 puts the icons in line
    // with the content of the product card, whose margin is 20. The rest of the margin lets the
    // hover fill reach beyond the text.
    links->layout()->setContentsMargins(6, 6, 6, 6);
    links->layout()->addWidget(link_row(app, QStringLiteral("link-site"), assets::AppIcon::Globe, qstring(SITE_NAME),
                                        QStringLiteral("网页工作台与账号"), base));
    links->layout()->addWidget(link_row(app, QStringLiteral("link-terms"), assets::AppIcon::ShieldCheck,
                                        QStringLiteral("服务条款与隐私"), QStringLiteral("数据怎么用、留多久"),
                                        base + QStringLiteral("/privacy")));
    // The folder to attach a log from when reporting a problem.
    const std::filesystem::path logs = platform::logs_dir();
    links->layout()->addWidget(
        link_row(app, QStringLiteral("link-logs"), assets::AppIcon::FolderOpen, QStringLiteral("打开日志文件夹"),
                 qstring(pelk_desktop::text::to_valid_utf8(logs.native())),
                 QUrl::fromLocalFile(QFile::decodeName(logs.c_str())).toString(QUrl::FullyEncoded)));
    return links;
}

}  // namespace

// Makes a whole surface act as one link. The role, name and description sit on the surface itself,
// because the labels inside do not tell assistive tools that the row can be activated. It stands
// outside the unnamed namespace, so it can be used beyond this page.
QWidget* link_row(app::PelkApp& app, const QString& id, assets::AppIcon which, const QString& title,
                  const QString& subtitle, const QString& target) {
    // White at alpha 0x0A, 10 of 255 or about 4 percent, so hovering lightens the row slightly.
    auto* entry = new Surface({.radius = 10, .hover_fill = QColor(0xFF, 0xFF, 0xFF, 0x0A)});
    entry->setObjectName(id);
    set_accessible_role(entry, QAccessible::Link);
    entry->setAccessibleName(title);
    entry->setAccessibleDescription(subtitle);
    QBoxLayout* layout = row_layout(entry, 12, {14, 12, 14, 12});
    layout->addWidget(icon(which, 16, colour::TEXT_FAINT), 0, Qt::AlignVCenter);
    auto* lines = new QWidget;
    lines->setMinimumWidth(0);
    QBoxLayout* column = column_layout(lines, 2);
    // Both lines are elided, so a long log path is shortened instead of widening the card.
    column->addWidget(elided_text(title, 13, colour::TEXT));
    column->addWidget(elided_text(subtitle, 11.5, colour::TEXT_FAINT));
    layout->addWidget(lines, 1, Qt::AlignVCenter);
    layout->addWidget(icon(assets::AppIcon::ExternalLink, 13, colour::TEXT_FAINT), 0, Qt::AlignVCenter);
    // Holds its own copy of the target, and the text is parsed into a QUrl at the click.
    entry->set_action([guard = QPointer<app::PelkApp>(&app), target] {
        if (guard) guard->open_link(QUrl(target));
    });
    return entry;
}

QWidget* render(app::PelkApp& app) {
    const QString title = QStringLiteral("关于 PELK Desktop");
    PageRoot page = page_root(QStringLiteral("about-page"), title);
    page.column->addWidget(
        page_header(QStringLiteral("About"), title,
                    QStringLiteral("把 %1 的远端算力接到本机的创作工具上。").arg(qstring(SITE_NAME))));
    page.column->addWidget(product_card(app));
    page.column->addWidget(links_card(app));
    // Takes the height left over, so the cards stay at the top of a tall window.
    page.column->addStretch(1);
    return page.widget;
}

}  // namespace pelk_desktop::app::pages::about
