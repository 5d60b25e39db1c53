#include <gtest/gtest.h>

#include <string>

#include "core/curl_library.h"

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
    for (const auto& c : cases) {
        const auto opened = curl::open(c.file);
        ASSERT_FALSE(opened) << c.file;
        EXPECT_EQ(opened.error().message(), curl::MISSING) << c.file;
        EXPECT_NE(opened.error().chain().find(c.cause), std::string::npos) << opened.error().chain();
    }
}

}  // namespace
