/*
 * Starts update checks on the background pool and keeps the outcome in `update`, which skipping,
 * downloading and offering read back through update.available(). A check moves the state to
 * Checking and then, on the UI thread, to Failed, Available or UpToDate, with notify() after each
 * change.
 */
#include "app/pelk_app.h"
#include "app/task.h"
#include "core/log.h"

namespace pelk_desktop::app {

void PelkApp::check_update() {
    // A call during a running check does nothing, so repeated requests do not pile up.
    if (std::holds_alternative<update::Status::Checking>(update.state)) return;
    update.state = update::Status::Checking{};
    notify();
    // The base address is copied out of the settings before the work starts, so the worker thread
    // touches nothing of the app object.
    spawn(
        this, [base = settings.base()] { return update::check(base); },
        [](PelkApp& app, Result<std::optional<update::Manifest>> result) {
            if (!result) {
                log::get(log::Target::App).warn("版本检查失败: {}", result.error().chain());
                app.update.state = update::Status::Failed{};
            } else if (*result) {
                log::get(log::Target::App).info("检查更新: 有新版本 {}", (*result)->version);
                app.update.state = update::Status::Available{std::move(**result)};
            } else {
                log::get(log::Target::App).info("检查更新: 已是最新版本");
                app.update.state = update::Status::UpToDate{};
            }
            // A failed check counts as an answer too; one that arrives on another page clears the
            // flag.
            app.update_answer_new = app.page == Page::About;
            app.notify();
        });
}

void PelkApp::skip_version() {
    const update::Manifest* offer = update.available();
    if (!offer) return;
    log::get(log::Target::App).info("跳过版本 {}", offer->version);
    // The version is copied into the settings before the state is replaced, as `offer` was
    // obtained from `update` and may not outlive its old state.
    settings = settings.saved_with([&](settings::Settings& saved) { saved.skipped_version = offer->version; });
    update.state = update::Status::UpToDate{};
    notify();
}

void PelkApp::open_download() {
    const update::Manifest* offer = update.available();
    if (!offer) return;
    const auto link = offer->link();
    if (!link) return;
    // The link comes from the network: only a web address goes to the system opener, which
    // would otherwise also start local programs (file:) or other handlers.
    const QUrl url(QString::fromStdString(*link));
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) {
        log::get(log::Target::App).warn("下载链接不是网页地址，没有打开: {}", *link);
        return;
    }
    open_link(url);
}

const update::Manifest* PelkApp::offered_update() const {
    const update::Manifest* offer = update.available();
    return offer && offer->version != settings.skipped_version ? offer : nullptr;
}

}  // namespace pelk_desktop::app
