/*
 * Builds the navigation rail: the brand, one entry per page, an update marker when a version is
 * offered, and the account at the bottom. rail() gathers the values the rail depends on into a
 * signature and has it described anew only when they differ from before. Entries and marker do
 * nothing but select a page in the app, whose re-render then changes the signature and moves the
 * highlight.
 */
#include <array>

#include "app/pelk_app.h"
#include "core/product.h"
#include "ui/accessible.h"
#include "ui/blocks.h"
#include "ui/reconcile.h"
#include "ui/theme.h"

namespace pelk_desktop::app {

namespace {

using namespace ui;

// The label doubles as the element id, so two items must not share one.
struct RailItem {
    Page page;
    const char* label;  // also the item's element id
    assets::AppIcon icon;
};

// Drawn from top to bottom in this order. The array size is written out, so adding a page means
// changing the count as well.
constexpr std::array<RailItem, 3> ITEMS = {{
    {Page::Comfy, "ComfyUI 接入", assets::AppIcon::Plug},
    {Page::Account, "账号", assets::AppIcon::CircleUser},
    {Page::About, "关于", assets::AppIcon::Info},
}};

QWidget* brand() {
    auto* row = new QWidget;
    QBoxLayout* layout = row_layout(row, 10, {18, 6, 18, 16});
    layout->addWidget(brand_mark(26, false));
    auto* names = new QWidget;
    QBoxLayout* column = column_layout(names, 1);
    column->addWidget(text(qstring(PRODUCT_NAME), 14, colour::TEXT, 600));
    QLabel* version = mono_text(QStringLiteral("v%1").arg(qstring(VERSION)), 10, colour::TEXT_FAINT);
    column->addWidget(version);
    layout->addWidget(names, 1);
    return row;
}

// Only an unselected entry gets hover colours; the selected one keeps its fill and brighter text
// under the pointer. The click action is attached by describe_rail(), not here.
Surface* nav_item(const RailItem& item, bool selected) {
    Look look{.radius = 8, .text = selected ? colour::TEXT : colour::TEXT_MUTED};
    if (selected) {
        look.fill = theme::hex("#2F7CF61F");
    } else {
        look.hover_fill = theme::hex("#FFFFFF0D");
        look.hover_text = colour::TEXT;
    }
    auto* entry = new Surface(look);
    entry->setObjectName(QString::fromUtf8(item.label));
    // Exposes the selection on the widget as a dynamic property, beside the colours that show it.
    entry->setProperty("selected", selected);
    set_accessible_role(entry, QAccessible::PageTab);
    entry->setAccessibleName(QString::fromUtf8(item.label));
    entry->setFixedHeight(33);
    QBoxLayout* layout = row_layout(entry, 9, {10, 0, 10, 0});
    layout->addWidget(icon(item.icon, 15, selected ? colour::ACCENT : colour::TEXT_FAINT));
    auto* label = new QLabel(QString::fromUtf8(item.label));
    label->setFont(theme::font(13));
    layout->addWidget(label, 1);
    return entry;
}

// Needs a session: app.session is dereferenced without a check, and the caller tests it first.
QWidget* account_entry(PelkApp& app) {
    auto* holder = new QWidget;
    QBoxLayout* margins = column_layout(holder, 0, {12, 0, 12, 12});
    auto* entry = new Surface(
        {.fill = colour::SURFACE, .border = colour::HAIRLINE, .radius = 10, .hover_border = theme::hex("#FFFFFF2E")});
    entry->setObjectName(QStringLiteral("rail-account"));
    set_accessible_role(entry, QAccessible::Button);
    QBoxLayout* row = row_layout(entry, 10, {9, 9, 9, 9});

    const settings::Account& account = app.session->account;
    // A radius of 13 is half of the fixed 26 by 26 size, which makes the square a circle.
    auto* avatar = new Surface({.fill = theme::hex("#2F7CF62E"), .radius = 13});
    avatar->setObjectName(QStringLiteral("rail-avatar"));
    avatar->setFixedSize(26, 26);
    QLabel* monogram = text(QString::fromStdString(account.initial()), 12, colour::ACCENT);
    monogram->setObjectName(QStringLiteral("rail-monogram"));
    column_layout(avatar)->addWidget(monogram, 0, Qt::AlignCenter);
    row->addWidget(avatar);

    auto* lines = new QWidget;
    lines->setMinimumWidth(0);
    QBoxLayout* column = column_layout(lines, 1);
    ElidedLabel* name = elided_text(display_name(account), 12.5, colour::TEXT);
    name->setObjectName(QStringLiteral("rail-name"));
    column->addWidget(name);
    // An unknown balance is a dash, while a known zero reads "0 积分": the test is on the optional,
    // not on the number.
    QString balance = app.balance ? QStringLiteral("%1 积分").arg(*app.balance) : QStringLiteral("—");
    // With a balance of 120 and a failed refresh the line reads "120 积分（未刷新）". A dash gets no such
    // suffix, as there is no older number to qualify.
    if (app.balance && app.balance_stale) balance += QStringLiteral("（未刷新）");
    // Set after the suffix is added, so a screen reader hears the same balance that is shown.
    entry->setAccessibleName(QStringLiteral("账号 · %1 · %2").arg(display_name(account), balance));
    QLabel* balance_line = text(balance, 11, colour::TEXT_FAINT);
    balance_line->setObjectName(QStringLiteral("rail-balance"));
    column->addWidget(balance_line);
    row->addWidget(lines, 1);

    entry->set_action([guard = QPointer<PelkApp>(&app)] {
        if (guard) guard->select_page(Page::Account);
    });
    margins->addWidget(entry);
    return holder;
}

// Everything the rail shows follows from these.
struct RailInputs {
    // A value newly drawn in the rail must be added here as well, or a change in it alone will not
    // redraw the rail.
    Page page;
    bool update_offered;
    std::optional<settings::Account> account;
    std::optional<std::int64_t> balance;
    bool balance_stale;

    bool operator==(const RailInputs&) const = default;
};

}  // namespace

QWidget* PelkApp::rail() {
    std::optional<settings::Account> account;
    if (session) account = session->account;
    // The offered version is reduced to a yes or no because the marker shows no number. The values
    // are matched to the members by position, so keep both in the same order.
    const RailInputs inputs{page, offered_update() != nullptr, std::move(account), balance, balance_stale};
    return unchanged_or(QStringLiteral("rail"), Signature(inputs), [this] { return describe_rail(); });
}

// Runs only when rail() finds no matching signature, so it must not be relied on for side effects
// at each render.
QWidget* PelkApp::describe_rail() {
    auto* rail = new QWidget;
    rail->setFixedWidth(228);
    QBoxLayout* outer = row_layout(rail);

    auto* column = new QWidget;
    QBoxLayout* layout = column_layout(column);
    layout->addWidget(brand());

    auto* nav = new QWidget;
    QBoxLayout* nav_layout = column_layout(nav, 2, {12, 0, 12, 0});
    for (const RailItem& item : ITEMS) {
        Surface* entry = nav_item(item, item.page == page);
        // Captures the page by value and not the item, so each entry keeps its own target after
        // the loop has moved on.
        entry->set_action([guard = QPointer<PelkApp>(this), selected = item.page] {
            if (guard) guard->select_page(selected);
        });
        nav_layout->addWidget(entry);
    }
    layout->addWidget(nav);
    // The stretch pushes the update marker and the account to the bottom when there is height to
    // spare.
    layout->addStretch(1);

    if (offered_update()) {
        auto* holder = new QWidget;
        column_layout(holder, 0, {12, 0, 12, 8})
            ->addWidget(button(QStringLiteral("rail-update"), QStringLiteral("有新版本"), ButtonKind::Ghost,
                               ButtonSize::Small, assets::path(assets::AppIcon::Download), false,
                               [guard = QPointer<PelkApp>(this)] {
                                   if (guard) guard->select_page(Page::About);
                               }));
        layout->addWidget(holder);
    }
    // Guards account_entry(), which reads the session unchecked.
    if (session) layout->addWidget(account_entry(*this));

    // On a screen shorter than the rail, it scrolls, and its bottom (the update marker, the
    // account) stays within reach.
    outer->addWidget(new ScrollPage(column), 1);
    // The one-pixel divider sits beside the scroll area and not inside it, so it spans the full
    // height and stays put while the rail scrolls.
    auto* border = new Surface({.fill = colour::HAIRLINE});
    border->setFixedWidth(1);
    outer->addWidget(border);
    return rail;
}

}  // namespace pelk_desktop::app
