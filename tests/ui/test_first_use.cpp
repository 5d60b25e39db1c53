// A first use from start to end, driven through the window by element id as a person would:
// sign in with a real browser against the stand-in service, install the plugin into a
// ComfyUI folder, run the installed plugin on an image, test the connection, sign out.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/api.h"
#include "core/plugin_files.h"
#include "support/chromium.h"
#include "support/stand_in_service.h"
#include "ui/widgets.h"
#include "support/files.h"
#include "window_fixture.h"

using namespace ui_test;
using pelk_desktop::testing::BrowserRun;
using pelk_desktop::testing::dump_dom;
using pelk_desktop::testing::have_chromium;
using pelk_desktop::testing::kChromium;
using pelk_desktop::testing::StandInService;
using pelk_desktop::ui::Button;
using pelk_desktop::ui::Paragraph;
using pelk_desktop::ui::Surface;
using test_files::read_bytes;
using test_files::write_bytes;
namespace api = pelk_desktop::api;
namespace plugin_files = pelk_desktop::plugin_files;
namespace stdfs = std::filesystem;

namespace {

// The tests folder of the source tree.
const stdfs::path TESTS_DIR = PELK_TESTS_DIR;
constexpr int BROWSER_WAIT_MS = 70000;
constexpr int WORK_WAIT_MS = 15000;
constexpr int PLUGIN_RUN_MS = 120000;

// Every regular file below `dir`, as paths relative to it with forward slashes, sorted.
std::vector<std::string> files_below(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(dir).generic_string());
    }
    std::ranges::sort(names);
    return names;
}

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

std::uint32_t big_endian(const std::string& bytes, size_t at) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The width and height in a PNG file's header chunk; nothing when the bytes are no PNG.
std::optional<PixelSize> png_size(const std::string& bytes) {
    if (bytes.size() < 24 || !bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    return PixelSize{big_endian(bytes, 16), big_endian(bytes, 20)};
}

void PrintTo(const PixelSize& size, std::ostream* out) { *out << size.width << " x " << size.height; }

class FirstUseTest : public WindowTest {
protected:
    void TearDown() override {
        // A sign-in still waiting for its browser would hold a pool thread for minutes.
        // (Not abandon_background_work(): it stops every later request of the process.)
        if (window()) app().cancel_login();
        app::background_pool().waitForDone();
        settle();
    }

    QString label_text(const QString& id) const {
        auto* label = in_view<QLabel>(id);
        return label ? label->text() : QString();
    }

    bool toast_shown(const QStringList& toast) const {
        const std::vector<QStringList> shown = toasts();
        return std::ranges::find(shown, toast) != shown.end();
    }

    std::vector<QUrl> opened_;
};

TEST_F(FirstUseTest, SignInInstallRunTestAndSignOut) {
    if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    const StandInService service(
        {"--auto-approve", "--balance", "1000", "--pending-seconds", "0.1", "--running-seconds", "0.1"});
    const stdfs::path root = home_.path() / "ComfyUI";
    stdfs::create_directories(root / "custom_nodes");
    write_bytes(root / "main.py", "");
    const stdfs::path plugin = root / "custom_nodes" / "comfyui-pelk";
    const QString root_id = QString::fromStdString(root.string());
    put("settings.json", settings_json("null", "null", service.base_url()));

    open();
    app().open_url = [this](const QUrl& url) {
        opened_.push_back(url);
        return true;
    };
    show();
    app().start();
    ASSERT_NE(in_view("login-page"), nullptr);

    // Sign-in: the app hands its URL to the opener; a real browser follows it to the end.
    click("sign-in");
    ASSERT_EQ(opened_.size(), 1u);
    auto browsing =
        std::async(std::launch::async, [url = opened_[0].toEncoded().toStdString()] { return dump_dom(url); });
    const bool signed_in = QTest::qWaitFor([this] { return app().session.has_value(); }, BROWSER_WAIT_MS);
    const BrowserRun browser = browsing.get();
    ASSERT_TRUE(signed_in) << browser.report() << "\n--- service ---\n" << service.log();
    EXPECT_TRUE(browser.exited && browser.status == 0) << browser.report();
    EXPECT_NE(browser.dom.find("<title>已授权 · pelk</title>"), std::string::npos) << browser.report();
    const std::string key = app().session->api_key;

    // The window switched to the rail and the ComfyUI page, with the account's balance.
    ASSERT_TRUE(QTest::qWaitFor([this] { return label_text("rail-balance") == "1000 积分"; }, WORK_WAIT_MS))
        << label_text("rail-balance").toStdString();
    EXPECT_EQ(in_view("login-page"), nullptr);
    EXPECT_NE(in_view("rail"), nullptr);
    EXPECT_EQ(app().page, app::Page::Comfy);
    ASSERT_NE(in_view<Surface>("ComfyUI 接入"), nullptr);
    EXPECT_TRUE(in_view<Surface>("ComfyUI 接入")->property("selected").toBool());

    // The first scan's card offers the install; after it the card shows the plugin ready.
    ASSERT_TRUE(QTest::qWaitFor([&] { return in_view<Button>("install-" + root_id) != nullptr; }, WORK_WAIT_MS));
    click("install-" + root_id);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !app().busy_root && !app().scanning; }, WORK_WAIT_MS));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in_view<Button>("test-" + root_id) != nullptr; }, WORK_WAIT_MS));
    EXPECT_EQ(in_view<Button>("install-" + root_id), nullptr);
    EXPECT_TRUE(toast_shown({"success", "回到 ComfyUI 重启一次就能看到 pelk 节点", "插件已装好"}));

    std::vector<std::string> expected_files{"config.json"};
    for (const auto& file : plugin_files::FILES) {
        expected_files.emplace_back(file.path);
        EXPECT_EQ(read_bytes(plugin / file.path), file.data) << file.path;
    }
    std::ranges::sort(expected_files);
    EXPECT_EQ(files_below(plugin), expected_files);
    const std::string config_bytes = read_bytes(plugin / "config.json");
    const auto config = nlohmann::json::parse(config_bytes, nullptr, false);
    ASSERT_TRUE(config.is_object()) << config_bytes;
    EXPECT_EQ(config.value("api_key", ""), key);
    EXPECT_EQ(config.value("base_url", ""), service.base_url());
    EXPECT_EQ(stdfs::status(plugin / "config.json").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);

    // The installed plugin, run as ComfyUI runs it, upscales an image through the service.
    const stdfs::path output = root / "output";
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PYTHONDONTWRITEBYTECODE", "1");
    run.setProcessEnvironment(environment);
    run.start(PELK_PYTHON, {QString::fromStdString((TESTS_DIR / "ui" / "run_installed_plugin.py").string()),
                            QString::fromStdString(plugin.string()),
                            QString::fromStdString((TESTS_DIR / "plugin" / "comfy_stubs").string()),
                            QString::fromStdString(output.string())});
    ASSERT_TRUE(run.waitForFinished(PLUGIN_RUN_MS)) << run.errorString().toStdString();
    const std::string printed = run.readAllStandardOutput().trimmed().toStdString();
    ASSERT_TRUE(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0)
        << printed << "\n"
        << run.readAllStandardError().toStdString() << "\n--- service ---\n"
        << service.log();
    const stdfs::path saved = printed;
    EXPECT_EQ(saved.parent_path(), output / "pelk");
    EXPECT_EQ(saved.extension(), ".png");
    ASSERT_TRUE(stdfs::is_regular_file(saved)) << printed;
    // The short side of the 40 x 30 source becomes 1080 pixels; the long side keeps the ratio.
    EXPECT_EQ(png_size(read_bytes(saved)), (PixelSize{1440, 1080}));

    // The connection test reads the balance the run left.
    const auto me = api::me(service.base_url(), key);
    ASSERT_TRUE(me.has_value()) << me.error().message();
    EXPECT_LT(me->balance, 1000);
    const QString left = QStringLiteral("连接正常，当前 %1 积分").arg(me->balance);
    click("test-" + root_id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return toast_shown({"success", left}); }, WORK_WAIT_MS)) << left.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !app().busy_root; }, WORK_WAIT_MS));
    settle();
    EXPECT_EQ(label_text("rail-balance"), QStringLiteral("%1 积分").arg(me->balance));

    // Signing out on the account page leaves the installed plugin configured.
    const std::string config_before = read_bytes(plugin / "config.json");
    click("账号");
    ASSERT_TRUE(QTest::qWaitFor([this] { return in_view<Button>("sign-out") != nullptr; }, WORK_WAIT_MS));
    EXPECT_EQ(app().page, app::Page::Account);
    click("sign-out");
    ASSERT_TRUE(QTest::qWaitFor([this] { return in_view("login-page") != nullptr; }, WORK_WAIT_MS));
    EXPECT_FALSE(app().session.has_value());
    EXPECT_EQ(in_view("rail"), nullptr);
    EXPECT_EQ(read_bytes(plugin / "config.json"), config_before);
    EXPECT_TRUE(toast_shown({"info", "已装好的 ComfyUI 插件不受影响", "已退出登录"}));
}

}  // namespace
