#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/loopback_connection.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

using nlohmann::json;
using nlohmann::ordered_json;
using pelk_desktop::testing::StandInService;

namespace {

// RFC 7636 appendix B: a verifier and its S256 challenge, worked out independently of us.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

using Reply = pelk_desktop::testing::RawReply;

// The "error" sentence of an error body; empty when the body has none.
std::string error_of(const Reply& reply) {
    const json value = json::parse(reply.body, nullptr, false);
    return value.is_object() && value.contains("error") && value["error"].is_string()
               ? value["error"].get<std::string>()
               : std::string();
}

Reply call(const StandInService& service, const std::string& raw) {
    return pelk_desktop::testing::exchange_raw(service.port(), raw);
}

std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string post(const std::string& target, const std::string& body,
                 const std::string& content_type = "application/json") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: " + content_type + "\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields URL-encoded the way a browser submits a form: every byte outside
// A–Z a–z 0–9 - . _ ~ as %XX.
std::string form(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += name + '=';
        for (const unsigned char byte : value) {
            if (std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
                out += static_cast<char>(byte);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", byte);
                out += hex;
            }
        }
    }
    return out;
}

std::string post_form(const std::string& target, const Fields& fields) {
    return post(target, form(fields), "application/x-www-form-urlencoded");
}

const std::string kCallback = "http://localhost:5555/callback";

// A sign-in request as the desktop sends it, with the field `key` set to `value`, or left
// out when `value` is nothing.
Fields link_request(const std::string& key = "", std::optional<std::string> value = {}) {
    Fields fields = {
        {"redirect_uri", kCallback}, {"state", "s1"}, {"code_challenge", kChallenge}, {"device", "tester · macOS"}};
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it->first != key) continue;
        if (value) {
            it->second = *value;
        } else {
            fields.erase(it);
        }
        break;
    }
    return fields;
}

// The value of `key` in the query of a redirect location, still percent-encoded.
std::string raw_param(const std::string& location, const std::string& key) {
    const size_t query = location.find('?');
    if (query == std::string::npos) return {};
    for (size_t start = query + 1; start <= location.size();) {
        const size_t end = std::min(location.find('&', start), location.size());
        const std::string piece = location.substr(start, end - start);
        if (piece.starts_with(key + "=")) return piece.substr(key.size() + 1);
        start = end + 1;
    }
    return {};
}

std::string exchange(const std::string& code, const std::string& verifier) {
    return post("/api/desktop/token",
                json{{"code", code}, {"code_verifier", verifier}, {"device", "tester · macOS"}}.dump());
}

std::string balance_query(const std::string& key) { return get("/api/comfy/me", "X-API-Key: " + key + "\r\n"); }

std::vector<std::string> labels_of(const json& rows) {
    std::vector<std::string> labels;
    for (const json& row : rows) {
        EXPECT_TRUE(row.contains("value")) << row;
        labels.push_back(row.value("label", ""));
    }
    return labels;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(StandInServiceTest, InstancesListenOnTheirOwnPortsUntilDestroyed) {
    int port = 0;
    {
        const StandInService first, second;
        EXPECT_NE(first.port(), second.port());
        for (const StandInService* service : {&first, &second}) {
            EXPECT_EQ(service->base_url(), "http://127.0.0.1:" + std::to_string(service->port()));
            EXPECT_EQ(call(*service, get("/pricing")).status, 200);
        }
        port = first.port();
    }
    EXPECT_FALSE(pelk_desktop::testing::Connection(port).connected());
}

TEST(StandInServiceTest, FailedStartReportsWhatTheServiceSaid) {
    try {
        const StandInService service({"--key", "no-balance-given"});
        FAIL() << "started on port " << service.port();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("--key"), std::string::npos) << error.what();
    }
}

TEST(StandInServiceTest, CodeIsExchangedOnceForAKeyThatReadsItsBalance) {
    const StandInService service({"--code", "code-1=" + kChallenge, "--balance", "250", "--account-email",
                                  "mei@example.com", "--account-name", "梅"});
    const Reply granted = call(service, exchange("code-1", kVerifier));
    ASSERT_EQ(granted.status, 200) << granted.body;
    const json grant = json::parse(granted.body);
    const std::string key = grant.at("secret");
    EXPECT_TRUE(key.starts_with("pk_")) << key;
    EXPECT_EQ(grant.at("email"), "mei@example.com");
    EXPECT_EQ(grant.at("name"), "梅");

    const Reply reused = call(service, exchange("code-1", kVerifier));
    EXPECT_EQ(reused.status, 400);
    EXPECT_NE(error_of(reused), "") << reused.body;

    const Reply me = call(service, balance_query(key));
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(json::parse(me.body).at("balance"), 250);

    // A code registered while running (as the link page will do) works the same way.
    const std::string registration = json{{"code", "code-2"}, {"code_challenge", kChallenge}}.dump();
    ASSERT_EQ(call(service, post("/_test/codes", registration)).status, 200);
    const Reply second = call(service, exchange("code-2", kVerifier));
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_NE(json::parse(second.body).at("secret"), key);
}

TEST(StandInServiceTest, BalanceQueryCarriesTheOptionListsThePluginDefaultsTo) {
    const StandInService service({"--key", "rich=1000000", "--key", "overdrawn=-5"});
    EXPECT_EQ(json::parse(call(service, balance_query("overdrawn")).body).at("balance"), -5);

    const json options = json::parse(call(service, balance_query("rich")).body).at("options");
    EXPECT_EQ(labels_of(options.at("enhance_types")).size(), 1u);
    // The upscale node preselects these two labels.
    EXPECT_TRUE(contains(labels_of(options.at("qualities")), "标准")) << options;
    EXPECT_TRUE(contains(labels_of(options.at("output_sizes")), "4K")) << options;
}

TEST(StandInServiceTest, RefusalsComeWithTheirOwnErrorSentence) {
    const StandInService service({"--code", "burnt=" + kChallenge, "--key", "known=5"});
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"unknown code", exchange("nobody", kVerifier), 400},
        {"wrong verifier", exchange("burnt", "not-the-verifier"), 400},
        {"malformed JSON", post("/api/desktop/token", R"({"code":)"), 400},
        {"fields missing", post("/api/desktop/token", "{}"), 400},
        {"no key", get("/api/comfy/me"), 401},
        {"unknown key", balance_query("unknown"), 401},
        {"unknown path", get("/api/nothing"), 404},
    };
    std::vector<std::string> errors;
    for (const Case& c : cases) {
        const Reply reply = call(service, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_NE(error_of(reply), "") << c.name << ": " << reply.body;
        errors.push_back(error_of(reply));
    }
    EXPECT_NE(errors[0], errors[1]) << "an unknown code and a wrong verifier read the same";
}

TEST(StandInServiceTest, LinkPageNamesTheDeviceEscapedAndPostsTheRequestOnFromEitherButton) {
    const StandInService service({"--account-name", "梅", "--account-email", "mei@example.com"});
    const std::string device = R"html(<img src=x onerror="alert('x')"> & 梅的电脑 · macOS)html";
    const Reply page = call(service, get("/desktop/link?" + form(link_request("device", device))));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.body.find("<img"), std::string::npos) << page.body;
    const std::string escaped = "&lt;img src=x onerror=&quot;alert(&#x27;x&#x27;)&quot;&gt; &amp; 梅的电脑 · macOS";
    EXPECT_NE(page.body.find("“" + escaped + "”"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("mei@example.com"), std::string::npos) << page.body;

    // Each form carries the whole request back, so either button can answer it.
    for (const std::string action : {"/desktop/link/approve", "/desktop/link/deny"}) {
        const size_t start = page.body.find("<form method=\"post\" action=\"" + action + "\">");
        ASSERT_NE(start, std::string::npos) << action << "\n" << page.body;
        const std::string form_html = page.body.substr(start, page.body.find("</form>", start) - start);
        const std::string fields[] = {
            R"(name="redirect_uri" value="http://localhost:5555/callback")", R"(name="state" value="s1")",
            R"(name="code_challenge" value=")" + kChallenge + "\"", R"(name="device" value=")" + escaped + "\""};
        for (const std::string& field : fields) {
            EXPECT_NE(form_html.find(field), std::string::npos) << action << ": " << field << "\n" << form_html;
        }
        EXPECT_NE(form_html.find("<button type=\"submit\">"), std::string::npos) << form_html;
    }
}

TEST(StandInServiceTest, ApprovalSendsTheBrowserBackWithAOneTimeCodeBoundToTheChallenge) {
    const StandInService asking;
    const StandInService approving({"--auto-approve"});
    // The state comes back byte for byte however odd it is; a query already in the
    // redirect address is kept.
    const std::string redirect = "http://127.0.0.1:5555/cb?x=1";
    const Fields fields = {{"redirect_uri", redirect},
                           {"state", "a b&c=d/é"},
                           {"code_challenge", kChallenge},
                           {"device", "tester · macOS"}};
    struct Case {
        const char* name;
        const StandInService& service;
        std::string request;
    };
    const Case cases[] = {
        {"approve button", asking, post_form("/desktop/link/approve", fields)},
        {"--auto-approve", approving, get("/desktop/link?" + form(fields))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = call(c.service, c.request);
        ASSERT_EQ(reply.status, 302) << reply.body;
        const std::string location = reply.header("Location");
        const std::string code = raw_param(location, "code");
        EXPECT_EQ(location, redirect + "&code=" + code + "&state=a%20b%26c%3Dd%2F%C3%A9");
        ASSERT_FALSE(code.empty()) << location;
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << code;

        const Reply granted = call(c.service, exchange(code, kVerifier));
        ASSERT_EQ(granted.status, 200) << granted.body;
        EXPECT_TRUE(json::parse(granted.body).at("secret").get<std::string>().starts_with("pk_")) << granted.body;
        EXPECT_EQ(call(c.service, exchange(code, kVerifier)).status, 400) << "exchanged twice";
    }

    // A code approved for another challenge is no good with this verifier.
    const Fields other = link_request("code_challenge", std::string(43, 'A'));
    const Reply approved = call(asking, post_form("/desktop/link/approve", other));
    const Reply refused = call(asking, exchange(raw_param(approved.header("Location"), "code"), kVerifier));
    EXPECT_EQ(refused.status, 400) << refused.body;
}

TEST(StandInServiceTest, DenialSendsTheBrowserBackWithAnErrorSentenceAndNoCode) {
    const StandInService asking;
    const StandInService denying({"--auto-deny"});
    const Reply denied[] = {
        call(asking, post_form("/desktop/link/deny", link_request())),
        call(denying, get("/desktop/link?" + form(link_request()))),
    };
    for (const Reply& reply : denied) {
        ASSERT_EQ(reply.status, 302) << reply.body;
        const std::string location = reply.header("Location");
        const std::string error = raw_param(location, "error");
        EXPECT_EQ(location, kCallback + "?error=" + error + "&state=s1");
        // A Chinese sentence, percent-encoded whole: no byte of it can end the parameter early.
        EXPECT_FALSE(error.empty()) << location;
        EXPECT_EQ(error.find_first_not_of("%0123456789ABCDEF"), std::string::npos) << location;
    }
    EXPECT_EQ(denied[0].header("Location"), denied[1].header("Location"));
}

TEST(StandInServiceTest, LinkRequestsThatCannotBeAnsweredSafelyGetAPageSayingWhy) {
    // Automatic approval answers nothing that the page would refuse.
    const StandInService service({"--auto-approve"});
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> value;
        std::string says;
    };
    const Case cases[] = {
        {"no redirect address", "redirect_uri", std::nullopt, "缺少 redirect_uri"},
        {"https", "redirect_uri", "https://localhost:5555/callback", "redirect_uri 只能是本机地址"},
        {"another host", "redirect_uri", "http://evil.example:5555/callback", "redirect_uri 只能是本机地址"},
        {"loopback as a user name", "redirect_uri", "http://localhost:5555@evil.example/",
         "redirect_uri 只能是本机地址"},
        {"loopback as a subdomain", "redirect_uri", "http://127.0.0.1.evil.example:5555/",
         "redirect_uri 只能是本机地址"},
        {"backslash", "redirect_uri", "http://localhost:5555\\@evil.example/", "redirect_uri 只能是本机地址"},
        {"no port", "redirect_uri", "http://localhost/callback", "redirect_uri 只能是本机地址"},
        {"port out of range", "redirect_uri", "http://localhost:65536/callback", "redirect_uri 只能是本机地址"},
        {"fragment", "redirect_uri", kCallback + "#top", "redirect_uri 只能是本机地址"},
        {"header break", "redirect_uri", kCallback + "\r\nSet-Cookie: a=b", "redirect_uri 只能是本机地址"},
        {"markup", "redirect_uri", "http://evil.example/\"><script>alert(1)</script>",
         "“http://evil.example/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;”"},
        {"no state", "state", std::nullopt, "缺少 state"},
        {"empty state", "state", "", "缺少 state"},
        {"no challenge", "code_challenge", std::nullopt, "缺少 code_challenge"},
        {"challenge too short", "code_challenge", kChallenge.substr(1), "43 个 base64url 字符"},
        {"challenge not base64url", "code_challenge", kChallenge.substr(1) + "=", "43 个 base64url 字符"},
    };
    for (const Case& c : cases) {
        const Fields fields = link_request(c.key, c.value);
        for (const std::string& request :
             {get("/desktop/link?" + form(fields)), post_form("/desktop/link/approve", fields),
              post_form("/desktop/link/deny", fields)}) {
            const Reply reply = call(service, request);
            EXPECT_EQ(reply.status, 400) << c.name << "\n" << request;
            EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << c.name;
            EXPECT_EQ(reply.header("Location"), "") << c.name;
            EXPECT_NE(reply.body.find(c.says), std::string::npos) << c.name << "\n" << reply.body;
            EXPECT_EQ(reply.body.find("<script"), std::string::npos) << c.name << "\n" << reply.body;
        }
    }
    // Both loopback spellings of the desktop's own address pass the same checks.
    for (const std::string host : {"localhost", "127.0.0.1", "LocalHost"}) {
        const Fields fields = link_request("redirect_uri", "http://" + host + ":1/callback");
        EXPECT_EQ(call(service, get("/desktop/link?" + form(fields))).status, 302) << host;
    }
}

TEST(StandInServiceTest, RecordHoldsEveryRequestAsSentEvenRefusedOnes) {
    const StandInService service;
    const std::string body = R"({"a":"é"})";
    const std::string raw =
        "POST /api/comfy/me?from=test HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "user-agent: pelk-desktop/0.1.0 (macos)\r\n"
        "X-API-Key: k\r\n"
        "Content-Length: 10\r\n"
        "\r\n" +
        body;
    EXPECT_EQ(call(service, raw).status, 404);
    EXPECT_EQ(call(service, get("/pricing")).status, 200);

    const std::vector<ordered_json> requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], ordered_json::parse(R"json({
        "method": "POST",
        "path": "/api/comfy/me?from=test",
        "headers": [["Host", "127.0.0.1"], ["user-agent", "pelk-desktop/0.1.0 (macos)"],
                    ["X-API-Key", "k"], ["Content-Length", "10"]],
        "body": "{\"a\":\"é\"}"})json"));
    EXPECT_EQ(requests[1].at("path"), "/pricing");
}

TEST(StandInServiceTest, ManifestIsServedByteForByteOrBuiltFromTheVersion) {
    const TempHome home;
    const auto broken = home.path() / "version.json";
    test_files::write_bytes(broken, "{\"version\": 1, \xff");
    const StandInService from_file({"--manifest", broken.string()});
    const Reply raw = call(from_file, get("/desktop/version.json"));
    EXPECT_EQ(raw.status, 200);
    EXPECT_NE(raw.head.find("Content-Type: application/json\r\n"), std::string::npos) << raw.head;
    EXPECT_EQ(raw.body, "{\"version\": 1, \xff");

    const StandInService built({"--manifest-version", "9.9.9"});
    const json manifest = json::parse(call(built, get("/desktop/version.json")).body);
    EXPECT_EQ(manifest.at("version"), "9.9.9");
    EXPECT_EQ(manifest.at("downloads").at("macos"), built.base_url() + "/downloads/pelk-desktop-9.9.9.dmg");
    EXPECT_EQ(manifest.at("downloads").at("linux"), built.base_url() + "/downloads/pelk-desktop_9.9.9_amd64.deb");
    EXPECT_EQ(manifest.at("page"), built.base_url() + "/download");
}

}  // namespace
