/*
 * Checks what callers get when libcurl is loaded at run time and turns out missing, wrong, too old
 * or unwilling to take an option. The first test gives curl::open names for the system loader. The
 * others configure a substitute library, open it through curl::open, send a request with
 * http::exchange and read back the options and transfer count it recorded. This works because the
 * fixture's handle and the one behind curl::open share the same loaded copy and its state.
 * Configuration has to come before opening, since the version is checked there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <dlfcn.h>

#include "core/curl_library.h"
#include "core/http.h"

namespace curl = pelk_desktop::curl;

namespace {

// A library that loads but has none of libcurl's functions.
#ifdef __APPLE__
constexpr const char* NOT_LIBCURL = "libz.1.dylib";
#else
constexpr const char* NOT_LIBCURL = "libz.so.1";
#endif

TEST(CurlLibrary, AFileThatIsNotUsableLibcurlIsOneSentenceWithTheLoadersText) {
    const struct {
        const char* file;
        const char* cause;  // a piece of the loader's text the log must get
    } cases[] = {
        {"libpelk-no-such-library.so.4", "libpelk-no-such-library.so.4"},
        {NOT_LIBCURL, "curl_easy_init"},
    };
    // The two files fail at different steps: the first can't be loaded, so the loader's text names
    // the file, while the second loads and fails on looking up curl_easy_init. The message is the
    // same for both, and only the chain tells them apart.
    for (const auto& c : cases) {
        const auto opened = curl::open(c.file);
        ASSERT_FALSE(opened) << c.file;
        EXPECT_EQ(opened.error().message(), curl::MISSING) << c.file;
        EXPECT_NE(opened.error().chain().find(c.cause), std::string::npos) << opened.error().chain();
    }
}

}  // namespace

namespace {

namespace http = pelk_desktop::http;

// Versions are packed one byte per part: 07, 4d and 00 are 7, 77 and 0. This one takes the
// protocol limit as a bit mask and the next one takes it as text.
constexpr unsigned MACOS_12_CURL = 0x074d00;  // 7.77.0
constexpr unsigned DEBIAN_12_CURL = 0x075801;  // 7.88.1
constexpr long WEB_ONLY = CURLPROTO_HTTP | CURLPROTO_HTTPS;
// No option has this number, so passing it as the refused option refuses nothing.
constexpr int NONE = -1;

// The stand-in libcurl (support/fake_curl.cpp) and the functions it gives the tests.
class FakeCurlTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so tests can call the four
    // pointers without checking them.
    void SetUp() override {
        handle_ = ::dlopen(PELK_FAKE_CURL, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        configure_ = reinterpret_cast<decltype(configure_)>(::dlsym(handle_, "fake_curl_configure"));
        number_ = reinterpret_cast<decltype(number_)>(::dlsym(handle_, "fake_curl_number"));
        text_ = reinterpret_cast<decltype(text_)>(::dlsym(handle_, "fake_curl_text"));
        performed_ = reinterpret_cast<decltype(performed_)>(::dlsym(handle_, "fake_curl_performed"));
        ASSERT_TRUE(configure_ && number_ && text_ && performed_);
    }
    void TearDown() override {
        // TearDown runs even after SetUp has failed, when the handle may still be null.
        if (handle_) ::dlclose(handle_);
    }

    // The stand-in as a libcurl of `version` that refuses `refused` with `code`.
    curl::Library open_as(unsigned version, int refused = NONE, CURLcode code = CURLE_UNKNOWN_OPTION) {
        configure_(version, refused, code);
        auto opened = curl::open(PELK_FAKE_CURL);
        // ASSERT_TRUE can't be used in a function that returns a value. A failed open is therefore
        // recorded and the test goes on with an empty Library.
        EXPECT_TRUE(opened) << opened.error().chain();
        return opened ? *opened : curl::Library{};
    }

    pelk_desktop::Result<http::Response> request(const curl::Library& lib) {
        // The key is a fixed text so that the refusal test can search the error chain for it.
        return http::exchange(lib, "https://api.pelk.test/v1/me", std::string("pk-secret-key"), std::nullopt);
    }

    void* handle_ = nullptr;
    void (*configure_)(unsigned, int, int) = nullptr;
    long long (*number_)(int) = nullptr;
    const char* (*text_)(int) = nullptr;
    int (*performed_)() = nullptr;
};

TEST_F(FakeCurlTest, ALibcurlOlderThanTheOldestSupportedIsOneSentenceNamingItsVersion) {
    // The middle byte 40 is 64 in decimal, below the 77 of the oldest supported version, so
    // opening fails before any request.
    configure_(0x074001, NONE, CURLE_OK);  // 7.64.1, macOS 11's
    const auto opened = curl::open(PELK_FAKE_CURL);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), curl::TOO_OLD);
    EXPECT_NE(opened.error().chain().find("libcurl 7.64.1, older than 7.77.0"), std::string::npos)
        << opened.error().chain();

    // The limit is inclusive: 7.77.0 itself has to open.
    configure_(MACOS_12_CURL, NONE, CURLE_OK);
    const auto oldest = curl::open(PELK_FAKE_CURL);
    ASSERT_TRUE(oldest) << oldest.error().chain();
    EXPECT_EQ(oldest->version, MACOS_12_CURL);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_F(FakeCurlTest, EveryVersionLimitsARequestToHttpAndHttpsInTheFormItTakes) {
    const auto old = open_as(MACOS_12_CURL);
    const auto sent = request(old);
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(performed_(), 1);
    EXPECT_EQ(number_(CURLOPT_PROTOCOLS), WEB_ONLY);
    EXPECT_EQ(number_(CURLOPT_REDIR_PROTOCOLS), WEB_ONLY);
    // Each version must get its own form and not the other, since setting an option it doesn't
    // take would be refused and end the request.
    EXPECT_EQ(text_(CURLOPT_PROTOCOLS_STR), nullptr);

    const auto current = open_as(DEBIAN_12_CURL);
    ASSERT_TRUE(request(current));
    ASSERT_NE(text_(CURLOPT_PROTOCOLS_STR), nullptr);
    EXPECT_STREQ(text_(CURLOPT_PROTOCOLS_STR), "http,https");
    EXPECT_STREQ(text_(CURLOPT_REDIR_PROTOCOLS_STR), "http,https");
    // The mask was read as WEB_ONLY after the first request, so -1 shows both that this request
    // left it unset and that the earlier record is gone.
    EXPECT_EQ(number_(CURLOPT_PROTOCOLS), -1);
}

// Opening still succeeds with a refused option; the failure appears when the request sets it. The
// rows pair each protocol option with a version that uses it, as otherwise the refusal would never
// be met.
TEST_F(FakeCurlTest, ARefusedOptionARequestNeedsEndsItUnsentWithTheOptionInTheLog) {
    const struct {
        unsigned version;
        CURLoption option;
        const char* name;
    } cases[] = {
        {MACOS_12_CURL, CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS"},
        {DEBIAN_12_CURL, CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
        {DEBIAN_12_CURL, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER"},
        {DEBIAN_12_CURL, CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST"},
        {DEBIAN_12_CURL, CURLOPT_CAINFO_BLOB, "CURLOPT_CAINFO_BLOB"},
        {DEBIAN_12_CURL, CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE"},
        {DEBIAN_12_CURL, CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS"},
        {DEBIAN_12_CURL, CURLOPT_PROXY, "CURLOPT_PROXY"},
        {DEBIAN_12_CURL, CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION"},
    };
    for (const auto& c : cases) {
        const auto lib = open_as(c.version, c.option, CURLE_NOT_BUILT_IN);
        const auto sent = request(lib);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error().message(), http::OPTION_REFUSED) << c.name;
        const auto chain = sent.error().chain();
        EXPECT_NE(chain.find(std::string("refused ") + c.name + ":"), std::string::npos) << chain;
        // CURLE_NOT_BUILT_IN has the value 4, so the code given to the substitute must reach the
        // log unchanged.
        EXPECT_NE(chain.find("CURLcode 4)"), std::string::npos) << chain;
        // The chain goes to the log, so the key sent with the request must not appear in it.
        EXPECT_EQ(chain.find("pk-secret-key"), std::string::npos) << chain;
        // No transfer was started, so neither the request nor its key left under weaker settings.
        EXPECT_EQ(performed_(), 0) << c.name;
    }
}
#pragma GCC diagnostic pop

TEST_F(FakeCurlTest, ABuildWithoutACertificateFolderStillSendsWithTheRootsCompiledIn) {
    // CURLOPT_CAPATH is the exception to the rule in the previous test: its refusal is tolerated
    // and the request goes out once.
    const auto lib = open_as(MACOS_12_CURL, CURLOPT_CAPATH, CURLE_NOT_BUILT_IN);
    const auto sent = request(lib);
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(performed_(), 1);
    // Going on without the folder must not loosen verification: 1 keeps the check of the
    // certificate chain, and 2 requires the certificate to match the host name.
    EXPECT_EQ(number_(CURLOPT_SSL_VERIFYPEER), 1);
    EXPECT_EQ(number_(CURLOPT_SSL_VERIFYHOST), 2);
}

}  // namespace
