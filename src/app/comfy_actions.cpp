/*
 * Finds the ComfyUI installations on this computer and installs, upgrades or removes the plugin in
 * them. Slow work goes to spawn in two halves: a work lambda that holds copies of what it needs,
 * and a callback that is handed the PelkApp and changes its state. busy_root marks the
 * installation being changed and turns away a second install or uninstall until
 * finish_plugin_change clears it. A change that succeeds ends in rescan, which rebuilds the list
 * and, when signed in, rewrites plugin configurations that hold another key.
 */
#include <QFileDialog>

#include "app/pelk_app.h"
#include "app/shell.h"
#include "app/task.h"
#include "core/fs.h"
#include "core/log.h"
#include "ui/blocks.h"

namespace pelk_desktop::app {

namespace {

namespace stdfs = std::filesystem;

// Copied out of the session and settings before a scan starts, so the work lambda does not reach
// back into the app. Signed out, the optional around it stays empty and the scan writes nothing.
struct Credentials {
    std::string api_key;
    std::string base_url;
};

// Discovers the installations and brings every installed plugin's configuration in line with
// the signed-in key; a write that fails, or finds an installer at work, is logged and the
// others go on, so the scan never waits on an installer.
std::vector<comfy::Install> scan_and_sync(const std::vector<stdfs::path>& roots,
                                          const std::optional<Credentials>& credentials) {
    std::vector<comfy::Install> found = comfy::discover(roots);
    if (!credentials) return found;
    const std::string prefix = settings::key_prefix(credentials->api_key);
    bool rewritten = false;
    for (const comfy::Install& install : found) {
        // A plugin without a configuration counts as out of step and gets one; a matching key
        // prefix means there is nothing to write.
        if (!install.plugin || (install.plugin->config && install.plugin->config->key_prefix == prefix)) continue;
        // The key is not put into a folder other users can change as a side effect of a scan; for
        // such a folder request_install asks the user first.
        if (install.shared) continue;
        auto written = comfy::resync_config(install.path, credentials->api_key, credentials->base_url);
        if (written) {
            rewritten = true;
        } else {
            log::get(log::Target::App)
                .warn("同步配置失败 {}: {}", comfy::pretty_path(install.path), written.error().chain());
        }
    }
    // The list was read before the writes, so its key prefixes are old wherever a configuration
    // was rewritten; a second discovery picks up the new ones. Without a successful write the
    // first list still holds.
    return rewritten ? comfy::discover(roots) : found;
}

// An install, and the key written into it, each with its own outcome: a key that could not
// be written after the plugin went in does not make the install a failure.
struct InstallOutcome {
    Result<comfy::Previous> installed;
    // Whether a plugin folder was there before the install; it picks the wording between upgraded
    // and installed.
    bool upgrading = false;
    // Set only when the install itself succeeded, a key was at hand and writing it failed.
    std::optional<Error> config_error;
};

void toast_error(QWidget* window, const Error& error) {
    push_toast(window, {Toast::Kind::Error, QString(), ui::qstring(error.message())});
}

// Where the previous plugin folder went, as a toast says it; empty when nothing was kept.
QString where_kept(const comfy::Previous& previous, const QString& what) {
    switch (previous.kept) {
        case comfy::Previous::Kept::Nowhere:
            return {};
        case comfy::Previous::Kept::Trash:
            return QStringLiteral("%1已移到废纸篓，需要时可以从那里还原").arg(what);
        case comfy::Previous::Kept::Beside:
            // Both values go in with one arg call, so a percent sign followed by a digit in the
            // folder's name is not taken for a placeholder.
            return QStringLiteral("%1留在 %2").arg(what, ui::qstring(comfy::pretty_path(previous.path)));
    }
    return {};
}

// Ends an install or an uninstall: the busy state goes; a failure is logged and shown, a
// success toasted (with where the previous folder went) and the list scanned again.
void finish_plugin_change(PelkApp& app, const stdfs::path& root, const Result<comfy::Previous>& result,
                          std::string_view failed, Toast done, const QString& previous_what) {
    // Cleared before the outcome is looked at, so a failed change also frees the app for the next
    // one.
    app.busy_root.reset();
    if (!result) {
        log::get(log::Target::App).warn("{} {}: {}", failed, comfy::pretty_path(root), result.error().chain());
        toast_error(app.window(), result.error());
        app.notify();
        return;
    }
    if (const QString kept = where_kept(*result, previous_what); !kept.isEmpty()) {
        // The joined text also goes to the log below. With the previous folder in the trash and
        // 旧版本 as its name, the message ends in "；旧版本已移到废纸篓，需要时可以从那里还原".
        done.message = QStringLiteral("%1；%2").arg(done.message, kept);
    }
    log::get(log::Target::App).info("{}: {}", done.message.toStdString(), comfy::pretty_path(root));
    push_toast(app.window(), std::move(done));
    // rescan notifies by itself, which is why only the failure branch above calls notify.
    app.rescan();
}

}  // namespace

// The system's folder panel, shown as a sheet of the window so nothing waits on it.
void open_folder_panel(QWidget* window, std::function<void(std::optional<stdfs::path>)> answer) {
    auto* panel = new QFileDialog(window, QStringLiteral("选择 ComfyUI 目录"));
    // Nothing keeps the pointer once this function returns, so the panel deletes itself when it
    // closes.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    // Shared by both handlers, so a chosen folder is not followed by a second, empty answer when
    // the panel finishes. A cancelled panel selects nothing, and finished then answers with
    // nullopt, so the caller hears back either way.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(panel, &QFileDialog::fileSelected, panel, [answer, answered](const QString& folder) {
        *answered = true;
        answer(folder.isEmpty() ? std::nullopt : std::optional<stdfs::path>(folder.toStdString()));
    });
    QObject::connect(panel, &QFileDialog::finished, panel, [answer, answered](int) {
        if (!*answered) answer(std::nullopt);
    });
    panel->open();
}

// Turns scanning on and notifies before the work starts, so the page can show it; the callback
// swaps in the whole new list and turns scanning off together, ahead of a single notify.
void PelkApp::rescan() {
    scanning = true;
    notify();
    std::optional<Credentials> credentials;
    if (session) credentials = Credentials{session->api_key, settings.base()};
    spawn(
        this, [roots = settings.extra_comfy_roots, credentials] { return scan_and_sync(roots, credentials); },
        [](PelkApp& app, std::vector<comfy::Install> found) {
            app.installs = std::move(found);
            app.scanning = false;
            app.notify();
        });
}

void PelkApp::add_manual_root() {
    // The answer comes when the user is done with the panel, by which time the app object may be
    // gone; the QPointer is then null and the pick is dropped, as is a cancelled or empty one.
    pick_folder([guard = QPointer<PelkApp>(this)](std::optional<stdfs::path> picked) {
        if (guard && picked && !picked->empty()) guard->add_root_from(*picked);
    });
}

void PelkApp::add_root_from(const stdfs::path& picked) {
    std::optional<stdfs::path> root;
    // The picked folder itself wins over a ComfyUI folder inside it. Picking /apps when the
    // installation is /apps/ComfyUI fails on the first candidate and succeeds on the second, so
    // being one level too high still works.
    for (const stdfs::path& candidate : {picked, picked / "ComfyUI"}) {
        if (comfy::is_comfy_root(candidate)) {
            root = candidate;
            break;
        }
    }
    if (!root) {
        log::get(log::Target::App).info("手动添加: {} 里没有 ComfyUI", comfy::pretty_path(picked));
        push_toast(window(), {Toast::Kind::Warning, QStringLiteral("请选到含有 custom_nodes 的那一层"),
                              QStringLiteral("这个目录里没有 ComfyUI")});
        return;
    }
    settings = settings.saved_with([&](settings::Settings& saved) {
        // Compared with fs::same_path rather than as text before adding, so a folder already on
        // the list is not stored again. The scan below runs in either case.
        const bool known = std::ranges::any_of(saved.extra_comfy_roots,
                                               [&](const stdfs::path& entry) { return fs::same_path(entry, *root); });
        if (!known) saved.extra_comfy_roots.push_back(*root);
    });
    log::get(log::Target::App).info("手动添加: {}", comfy::pretty_path(*root));
    rescan();
}

void PelkApp::install_plugin(stdfs::path root) {
    // The same field guards uninstall_plugin and test_connection, so these three do not overlap.
    // The request is dropped without a message.
    if (busy_root) return;
    busy_root = root;
    notify();
    // Taken at the moment of the request. Without a session it stays empty, and the plugin goes in
    // without a configuration being written.
    std::optional<std::string> key;
    if (session) key = session->api_key;
    spawn(
        this,
        [root, key, base = settings.base()]() -> InstallOutcome {
            // Has to be read before comfy::install runs, since afterwards the plugin folder exists
            // whether or not this was an upgrade.
            const bool upgrading = fs::is_folder(root / comfy::CUSTOM_NODES / comfy::PLUGIN_DIR);
            InstallOutcome outcome{comfy::install(root), upgrading, {}};
            if (!outcome.installed || !key) return outcome;
            if (auto written = comfy::write_config(root, *key, base); !written) outcome.config_error = written.error();
            return outcome;
        },
        [root](PelkApp& app, InstallOutcome outcome) {
            if (outcome.config_error) {
                // The new plugin is in: what failed is only the key, which the user can write again.
                const QString done = outcome.upgrading ? QStringLiteral("插件已升级") : QStringLiteral("插件已装好");
                log::get(log::Target::App)
                    .warn("{}，但配置没写进去 {}: {}", done.toStdString(), comfy::pretty_path(root),
                          outcome.config_error->chain());
                // A config_error implies a successful install, so the failure text is left empty:
                // finish_plugin_change uses it only for a failed result. Going through it still
                // clears busy_root, mentions the old version and rescans.
                finish_plugin_change(
                    app, root, outcome.installed, "",
                    {Toast::Kind::Warning, QString(),
                     QStringLiteral("%1，但配置没写进去：%2").arg(done, ui::qstring(outcome.config_error->message()))},
                    QStringLiteral("旧版本"));
                return;
            }
            finish_plugin_change(app, root, outcome.installed, "安装插件失败",
                                 {Toast::Kind::Success, QStringLiteral("回到 ComfyUI 重启一次就能看到 pelk 节点"),
                                  QStringLiteral("插件已装好")},
                                 QStringLiteral("旧版本"));
        });
}

// Entry point that puts a confirmation in front of install_plugin when the folder is shared; other
// folders go straight through.
void PelkApp::request_install(const comfy::Install& install) {
    if (!install.shared) {
        install_plugin(install.path);
        return;
    }
    const QString body = QStringLiteral(
                             "「%1」的插件目录其他用户也能改动：装进去的代码他们能改，写进去的密钥他们可能读到或换掉。"
                             "只有在你信任这台电脑上能改动它的人时才继续。")
                             .arg(ui::qstring(install.title()));
    // The lambda keeps a copy of the path, not the Install reference, because a rescan may replace
    // the list while the dialog is open.
    open_confirm(window(), {QStringLiteral("其他用户也能改动这个目录"), body, QStringLiteral("仍然安装"),
                            [guard = QPointer<PelkApp>(this), root = install.path] {
                                if (guard) guard->install_plugin(root);
                            }});
}

void PelkApp::confirm_uninstall(const comfy::Install& install) {
    // A linked plugin gets its own wording, as only the link goes. Otherwise the text names the
    // fallback folder through comfy::backup_name, with 日期 and 时间 in angle brackets where the real
    // stamp would stand; an installation without plugin details passes no version.
    const QString body = install.plugin && install.plugin->symlink
                             ? QStringLiteral("这里的插件是一个软链，只会移除链接，它指向的源目录不动。")
                             : QStringLiteral(
                                   "会把「%1」里的插件文件夹（连同它的配置）移到废纸篓，需要时可以从那里还原；"
                                   "没有废纸篓可用时，它留在 custom_nodes/%2，ComfyUI 不会加载它。")
                                   .arg(ui::qstring(install.title()),
                                        ui::qstring(comfy::backup_name(
                                            install.plugin ? install.plugin->version : std::nullopt, "<日期>-<时间>")));
    open_confirm(window(), {QStringLiteral("卸载插件"), body, QStringLiteral("卸载"),
                            [guard = QPointer<PelkApp>(this), root = install.path] {
                                if (guard) guard->uninstall_plugin(root);
                            }});
}

// Takes the path by value, since it outlives the caller's copy in both lambdas. The result has the
// same type as an install's, so finish_plugin_change can end both.
void PelkApp::uninstall_plugin(stdfs::path root) {
    if (busy_root) return;
    busy_root = root;
    notify();
    spawn(
        this, [root] { return comfy::uninstall(root); },
        [root](PelkApp& app, Result<comfy::Previous> removed) {
            finish_plugin_change(
                app, root, removed, "卸载插件失败",
                {Toast::Kind::Success, QStringLiteral("ComfyUI 重启后生效"), QStringLiteral("插件已卸载")},
                QStringLiteral("原来的插件文件夹"));
        });
}

}  // namespace pelk_desktop::app
