#pragma once

// libcurl, opened at its first use instead of linked: the program's first frame does not wait
// for it and its dependencies (TLS, Kerberos, LDAP, SSH, …) to be mapped and relocated, and
// they cost no memory until a request is sent. Only the header's types and constants are
// used at build time.

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/error.h"

namespace pelk_desktop::curl {

// The file the dynamic loader is asked for: libcurl's ABI has kept the number 4 since 7.16.
// On macOS by its full path: a bare name is also looked for in /usr/local/lib, where any
// program the user ran may have put a libcurl of its own. The system's lives in the loader's
// shared cache, which answers for that path.
#ifdef __APPLE__
inline constexpr const char* LIBRARY_FILE = "/usr/lib/libcurl.4.dylib";
#else
inline constexpr const char* LIBRARY_FILE = "libcurl.so.4";
#endif

// What the user reads when libcurl cannot be used.
inline constexpr std::string_view MISSING = "连不上服务：缺少网络组件 libcurl";

// The oldest libcurl the program runs with, as curl_version_info numbers it (0xXXYYZZ):
// 7.77.0, the first to take the root certificates from memory (CURLOPT_CAINFO_BLOB), and the
// one macOS 12, the oldest system the Mac package supports, ships.
inline constexpr unsigned OLDEST_VERSION = 0x074d00;
inline constexpr std::string_view TOO_OLD = "连不上服务：网络组件 libcurl 版本太旧，需要 7.77.0 或更新的版本";

// The first libcurl that takes the protocol limit as text (CURLOPT_PROTOCOLS_STR); the ones
// before it take bit masks.
inline constexpr unsigned PROTOCOLS_AS_TEXT_SINCE = 0x075500;

// The functions of libcurl the program calls, looked up once.
struct Library {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
    // The loaded library's own version, 0xXXYYZZ. As wide as the pointers above, so the table
    // has no padding at its end: libc++ before 18 (Apple's included) keeps std::expected's
    // flag there, and copying a table in overwrote it.
    unsigned long version = 0;
};

// Opens `file`, looks up every function of Library, checks the library's version and runs
// libcurl's global set-up. When the file cannot be opened, lacks one of the functions or the
// set-up fails: an error whose message is MISSING and whose cause is the loader's (or
// libcurl's) own text; when it is older than OLDEST_VERSION: TOO_OLD, with the version found.
// An opened library stays loaded for the rest of the process.
Result<Library> open(const char* file);

// "7.77.0" for 0x074d00.
std::string version_text(unsigned long version);

// LIBRARY_FILE opened at the first call, on whichever thread makes it; every later call gets
// the same table or the same error.
const Result<Library>& library();

}  // namespace pelk_desktop::curl
