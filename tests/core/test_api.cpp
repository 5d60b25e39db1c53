/*
 * Runs the code exchange, the account query and the update check against local servers and looks
 * at both sides: what the caller gets back, and what the service recorded as sent. StandInService
 * is started with the codes, account or manifest a test needs, while CannedServer gives one fixed
 * body for the tests about the shape of the JSON. Two kinds of failure are kept apart: a refusal
 * carries the service's own sentence, and a body of the wrong shape gives the UNEXPECTED text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api.h"
#include "core/http.h"
#include "core/update.h"
#include "support/canned_server.h"
#include "support/stand_in_service.h"
#include "support/system_texts.h"
#include "support/temp_home.h"

namespace api = pelk_desktop::api;
namespace http = pelk_desktop::http;
namespace update = pelk_desktop::update;
using pelk_desktop::testing::CannedServer;
using pelk_desktop::testing::json_response;
using pelk_desktop::testing::StandInService;

namespace {

// A verifier and its S256 challenge from the PKCE standard's worked example.
const std::string VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const std::string UNEXPECTED(http::UNEXPECTED_CONTENT);

// The headers of a recorded request as "name: value" lines, the service's Host left out.
std::vector<std::string> sent_headers(const nlohmann::ordered_json& request) {
    // The lines keep the order in which the headers were recorded, so comparing with a list also
    // fixes that order.
    std::vector<std::string> lines;
    for (const auto& header : request["headers"]) {
        const auto name = header[0].get<std::string>();
        if (name != "Host") lines.push_back(name + ": " + header[1].get<std::string>());
    }
    return lines;
}

}  // namespace

TEST(ServiceEndpoints, ACodeBuysAKeyThatReadsTheBalance) {
    // The service ties the code to CHALLENGE, so the exchange works only because the client sends
    // VERIFIER, from which that challenge is derived.
    StandInService service({"--code", "one-time=" + CHALLENGE, "--balance", "320", "--account-email",
                            "xiaoman@example.com", "--account-name", "林小满"});
    const auto grant = api::exchange_code(service.base_url(), "one-time", VERIFIER, "xiaoman · macOS");
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->email, "xiaoman@example.com");
    EXPECT_EQ(grant->name, "林小满");
    // Searching backwards from position 0 can match only at the start, so 0 means "begins with
    // pk_" and anything else is npos.
    EXPECT_EQ(grant->secret.rfind("pk_", 0), 0u);

    const auto me = api::me(service.base_url(), grant->secret);
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->balance, 320);

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/api/desktop/token");
    // Compared as text, not as parsed JSON: the order of the keys, the missing spaces and the
    // unescaped UTF-8 of the device name are all part of the check.
    EXPECT_EQ(requests[0]["body"],
              R"({"code":"one-time","code_verifier":")" + VERIFIER + R"(","device":"xiaoman · macOS"})");
    const auto token_headers = sent_headers(requests[0]);
    // Content-Length counts bytes, not characters: the middle dot in the device name takes two.
    EXPECT_EQ(token_headers,
              (std::vector<std::string>{
                  "Accept: */*", "Accept-Encoding: gzip", "user-agent: " + USER_AGENT, "content-type: application/json",
                  "Content-Length: " + std::to_string(requests[0]["body"].get<std::string>().size())}));
    EXPECT_EQ(requests[1]["path"], "/api/comfy/me");
    // The key travels in a header of its own; the path checked above holds no trace of it.
    EXPECT_EQ(sent_headers(requests[1]),
              (std::vector<std::string>{"Accept: */*", "Accept-Encoding: gzip", "user-agent: " + USER_AGENT,
                                        "X-API-Key: " + grant->secret}));
}

TEST(ServiceEndpoints, RefusalsReachTheUserAsTheServicesOwnSentence) {
    StandInService service({"--code", "one-time=" + CHALLENGE, "--code", "other=" + CHALLENGE});
    const std::string base = service.base_url();

    // The extra character makes the verifier hash to another challenge. This try uses the code
    // `other`, which leaves `one-time` unspent for the steps below.
    const auto wrong_verifier = api::exchange_code(base, "other", VERIFIER + "x", "d");
    ASSERT_FALSE(wrong_verifier);
    EXPECT_EQ(wrong_verifier.error().message(), "授权校验没有通过，请回到桌面端重新登录");

    // The first exchange spends the code, so the same call with the same verifier must fail the
    // second time.
    ASSERT_TRUE(api::exchange_code(base, "one-time", VERIFIER, "d"));
    const auto reused = api::exchange_code(base, "one-time", VERIFIER, "d");
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error().message(), "授权码无效或已经用过，请回到桌面端重新登录");

    const auto unknown_key = api::me(base, "pk_revoked");
    ASSERT_FALSE(unknown_key);
    EXPECT_EQ(unknown_key.error().message(), "接入密钥无效或已被撤销，请重新登录");
}

TEST(ServiceRecords, BalanceIsAWholeNumberThatFitsSixtyFourBits) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> balance;
    };
    // The largest 64-bit value passes and the next number up is refused, not wrapped or rounded.
    // 100.0 and 1e3 are whole in value, but a JSON parser reads them as floating-point numbers, so
    // they are refused like 12.5.
    const std::vector<Case> cases = {
        {R"({"balance":0})", 0},
        {R"({"balance":-35,"options":{}})", -35},
        {R"({"balance":9223372036854775807})", INT64_MAX},
        {R"({"balance":-9223372036854775808})", INT64_MIN},
        {R"({"balance":9223372036854775808})", std::nullopt},
        {R"({"balance":100.0})", std::nullopt},
        {R"({"balance":12.5})", std::nullopt},
        {R"({"balance":1e3})", std::nullopt},
        {R"({"balance":"100"})", std::nullopt},
        {R"({"balance":null})", std::nullopt},
        {R"({"credits":5})", std::nullopt},
        {R"([5])", std::nullopt},
    };
    for (const auto& c : cases) {
        CannedServer server(json_response(200, c.body));
        const auto me = api::me(server.url(""), "pk_key");
        if (c.balance) {
            ASSERT_TRUE(me) << c.body << ": " << me.error().message();
            EXPECT_EQ(me->balance, *c.balance) << c.body;
        } else {
            ASSERT_FALSE(me) << c.body;
            EXPECT_EQ(me.error().message(), UNEXPECTED) << c.body;
        }
    }
}

TEST(ServiceRecords, GrantNeedsASecretAndStringsOrNothingElsewhere) {
    struct Case {
        std::string body;
        std::optional<api::Grant> grant;
    };
    // A missing email or name becomes an empty string, but one that is present as null or a number
    // spoils the whole grant. Fields the grant does not know, such as `plan`, are ignored.
    const std::vector<Case> cases = {
        {R"({"secret":"pk_1"})", api::Grant{"pk_1", "", ""}},
        {R"({"secret":"pk_1","email":"a@b.c","name":"甲","plan":"pro","extra":{"x":1}})",
         api::Grant{"pk_1", "a@b.c", "甲"}},
        {R"({"email":"a@b.c"})", std::nullopt},
        {R"({"secret":null})", std::nullopt},
        {R"({"secret":"pk_1","name":null})", std::nullopt},
        {R"({"secret":"pk_1","email":7})", std::nullopt},
    };
    for (const auto& c : cases) {
        CannedServer server(json_response(200, c.body));
        const auto grant = api::exchange_code(server.url(""), "c", "v", "d");
        if (c.grant) {
            ASSERT_TRUE(grant) << c.body;
            EXPECT_EQ(*grant, *c.grant);
        } else {
            ASSERT_FALSE(grant) << c.body;
            EXPECT_EQ(grant.error().message(), UNEXPECTED) << c.body;
        }
    }
}

TEST(UpdateCheck, AgainstTheServicesManifest) {
    {
        StandInService service({"--manifest-version", "0.2.0"});
        const auto newer = update::check(service.base_url());
        ASSERT_TRUE(newer) << newer.error().message();
        // Two layers: the outer result says whether the check itself worked, the inner value
        // whether it found a newer version.
        ASSERT_TRUE(*newer);
        EXPECT_EQ((*newer)->version, "0.2.0");
        EXPECT_EQ((*newer)->link(), service.base_url() + "/downloads/" + stand_in_package("0.2.0"));
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], "/desktop/version.json");
        EXPECT_EQ(sent_headers(requests[0]),
                  (std::vector<std::string>{"Accept: */*", "Accept-Encoding: gzip", "user-agent: " + USER_AGENT}));
    }
    {
        // The manifest names the version of this very build, so the check succeeds and has nothing
        // to offer.
        StandInService service({"--manifest-version", PELK_VERSION});
        const auto same = update::check(service.base_url());
        ASSERT_TRUE(same);
        EXPECT_FALSE(*same);
    }
    {
        TempHome files;
        files.put("version.json", R"({"notes":"没有版本号"})");
        // A manifest without a version must be an error; taken for "no update", it would hide a
        // broken manifest from the user.
        StandInService service({"--manifest", (files.data_dir() / "version.json").string()});
        const auto broken = update::check(service.base_url());
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().message(), UNEXPECTED);
    }
}

// Without a host no reply can arrive, so the message must not be the one kept for a reply that
// could not be understood.
TEST(UpdateCheck, AnEmptyBaseUrlIsATransportFailure) {
    const auto result = update::check("");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message(), UNEXPECTED);
}
