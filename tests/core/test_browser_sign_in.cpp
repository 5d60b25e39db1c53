// The whole browser sign-in with a real browser: the flow's listener, headless Chromium
// following the sign-in URL through the stand-in service's link page and back, the code
// exchange and a call with the key it gave.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api.h"
#include "core/auth.h"
#include "support/chromium.h"
#include "support/scoped_env.h"
#include "support/stand_in_service.h"
#include "support/system_texts.h"
#include "support/temp_home.h"

namespace {

using pelk_desktop::Result;
using pelk_desktop::api::Grant;
using pelk_desktop::auth::Flow;
using pelk_desktop::testing::BrowserRun;
using pelk_desktop::testing::dump_dom;
using pelk_desktop::testing::have_chromium;
using pelk_desktop::testing::kChromium;
using pelk_desktop::testing::StandInService;

struct SignIn {
    BrowserRun browser;
    Result<Grant> result;
};

// Waits on the flow in the background, as the app does, while the browser plays the user,
// opened at `opened` (the sign-in URL itself when empty).
SignIn finish_in_browser(Flow flow, std::string opened = {}) {
    const std::string url = opened.empty() ? flow.url : opened;
    auto cancel = std::make_shared<std::atomic_bool>(false);
    auto waiting = std::async(
        std::launch::async, [flow = std::move(flow), cancel]() mutable { return Flow::wait(std::move(flow), cancel); });
    BrowserRun browser = dump_dom(url);
    // A browser that got its page has already ended the attempt; one that never came back
    // must not leave the wait running out its five minutes.
    cancel->store(true);
    return {std::move(browser), waiting.get()};
}

// The paths (without query) the service was asked for, leaving out the browser's icon.
std::vector<std::string> paths_asked(const StandInService& service) {
    std::vector<std::string> paths;
    for (const auto& request : service.requests()) {
        const std::string target = request.at("path");
        const std::string path = target.substr(0, target.find('?'));
        if (path != "/favicon.ico") paths.push_back(request.at("method").get<std::string>() + " " + path);
    }
    return paths;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(BrowserSignIn, ApprovalEndsOnTheSuccessPageWithAKeyThatReadsTheBalance) {
    if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    const StandInService service(
        {"--auto-approve", "--balance", "321", "--account-email", "mei@example.com", "--account-name", "梅"});
    Result<Flow> flow = Flow::start(service.base_url());
    ASSERT_TRUE(flow.has_value()) << flow.error().message();

    const SignIn sign_in = finish_in_browser(std::move(*flow));
    const BrowserRun& browser = sign_in.browser;
    ASSERT_TRUE(browser.exited && browser.status == 0) << browser.report();
    EXPECT_TRUE(has(browser.dom, "<title>已授权 · pelk</title>") && has(browser.dom, "可以回到 PELK Desktop 了"))
        << browser.report();
    ASSERT_TRUE(sign_in.result.has_value()) << sign_in.result.error().message() << "\n" << service.log();
    EXPECT_EQ(sign_in.result->email, "mei@example.com");
    EXPECT_EQ(sign_in.result->name, "梅");

    const auto me = pelk_desktop::api::me(service.base_url(), sign_in.result->secret);
    ASSERT_TRUE(me.has_value()) << me.error().message();
    EXPECT_EQ(me->balance, 321);
    EXPECT_EQ(paths_asked(service),
              (std::vector<std::string>{"GET /desktop/link", "POST /api/desktop/token", "GET /api/comfy/me"}));
}

// The app opens the browser at a page of the user's own; the browser goes on from there to the
// sign-in URL and through the whole sign-in.
TEST(BrowserSignIn, PageOfTheUsersOwnSendsTheBrowserThroughTheSignIn) {
    if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    const TempHome home;
    const StandInService service({"--auto-approve", "--account-email", "mei@example.com"});
    Result<Flow> flow = Flow::start(service.base_url());
    ASSERT_TRUE(flow.has_value()) << flow.error().message();
    auto page = pelk_desktop::auth::ForwardingPage::write(flow->url);
    ASSERT_TRUE(page.has_value()) << page.error().chain();

    const SignIn sign_in = finish_in_browser(std::move(*flow), "file://" + page->path().string());
    const BrowserRun& browser = sign_in.browser;
    ASSERT_TRUE(browser.exited && browser.status == 0) << browser.report();
    EXPECT_TRUE(has(browser.dom, "<title>已授权 · pelk</title>")) << browser.report();
    ASSERT_TRUE(sign_in.result.has_value()) << sign_in.result.error().message() << "\n" << service.log();
    EXPECT_EQ(sign_in.result->email, "mei@example.com");
}

TEST(BrowserSignIn, DenialEndsOnTheFailurePageWithTheServicesSentence) {
    if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    const StandInService service({"--auto-deny"});
    Result<Flow> flow = Flow::start(service.base_url());
    ASSERT_TRUE(flow.has_value()) << flow.error().message();

    const SignIn sign_in = finish_in_browser(std::move(*flow));
    const BrowserRun& browser = sign_in.browser;
    ASSERT_TRUE(browser.exited && browser.status == 0) << browser.report();
    const std::string sentence = "你在浏览器里拒绝了这次授权";
    EXPECT_TRUE(has(browser.dom, "<title>授权未完成 · pelk</title>") && has(browser.dom, sentence)) << browser.report();
    ASSERT_FALSE(sign_in.result.has_value());
    EXPECT_EQ(sign_in.result.error().message(), sentence);
    EXPECT_EQ(paths_asked(service), std::vector<std::string>{"GET /desktop/link"});
}

TEST(BrowserSignIn, LinkPageShowsThisComputersLabelAsTextAboveBothButtons) {
    if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    const StandInService service;
    const ScopedEnv user("USER", "梅 <b>&</b>");
    Result<Flow> flow = Flow::start(service.base_url());
    ASSERT_TRUE(flow.has_value()) << flow.error().message();

    const BrowserRun page = dump_dom(flow->url);
    ASSERT_TRUE(page.exited && page.status == 0) << page.report();
    // The DOM as Chromium serializes it: markup in the label came out as text, not as an element.
    EXPECT_TRUE(has(page.dom, "设备“梅 &lt;b&gt;&amp;&lt;/b&gt; · " + SYSTEM_NAME + "”上的 PELK Desktop"))
        << page.report();
    EXPECT_TRUE(has(page.dom, "<button type=\"submit\">授权登录</button>")) << page.report();
    EXPECT_TRUE(has(page.dom, "<button type=\"submit\">拒绝</button>")) << page.report();
}

}  // namespace
