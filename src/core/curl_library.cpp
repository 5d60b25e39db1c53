/*
 * Loads libcurl at run time and fills a table of pointers to its functions. library() runs open()
 * once and keeps the outcome, error or table. open() loads the file, looks up the names, checks
 * the version and then runs the global set-up; a failure after the load closes the handle again.
 * On success the handle is left open, since the table's pointers lead into the loaded library.
 */
#include "core/curl_library.h"

#include <optional>
#include <string>

#include <dlfcn.h>

#include <fmt/format.h>

#include "core/log.h"

namespace pelk_desktop::curl {

namespace {

// dlerror clears its text once read, so this is called right after the failing call and once per
// failure.
std::string loader_error() {
    const char* text = ::dlerror();
    return text ? text : "unknown dynamic loader error";
}

}  // namespace

// 0x075500 gives "7.85.0": 0x07, then 0x55, then 0x00.
std::string version_text(unsigned long version) {
    return fmt::format("{}.{}.{}", version >> 16, (version >> 8) & 0xff, version & 0xff);
}

Result<Library> open(const char* file) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(Error(loader_error()).context("{}", MISSING));
    std::optional<std::string> missing;
    const auto look_up = [&]<typename Function>(Function& into, const char* name) {
        into = reinterpret_cast<Function>(::dlsym(handle, name));
        // The first failure's text is kept; later look-ups still run but cannot replace it.
        if (!into && !missing) missing = loader_error();
    };
    Library lib{};
    look_up(lib.easy_init, "curl_easy_init");
    look_up(lib.easy_cleanup, "curl_easy_cleanup");
    look_up(lib.easy_setopt, "curl_easy_setopt");
    look_up(lib.easy_perform, "curl_easy_perform");
    look_up(lib.easy_getinfo, "curl_easy_getinfo");
    look_up(lib.easy_strerror, "curl_easy_strerror");
    look_up(lib.slist_append, "curl_slist_append");
    look_up(lib.slist_free_all, "curl_slist_free_all");
    look_up(lib.url, "curl_url");
    look_up(lib.url_cleanup, "curl_url_cleanup");
    look_up(lib.url_set, "curl_url_set");
    look_up(lib.url_get, "curl_url_get");
    look_up(lib.free, "curl_free");
    decltype(&::curl_global_init) global_init = nullptr;
    look_up(global_init, "curl_global_init");
    decltype(&::curl_version_info) version_info = nullptr;
    look_up(version_info, "curl_version_info");
    if (missing) {
        ::dlclose(handle);
        return fail(Error(*missing).context("{}", MISSING));
    }
    // Called only after the check for missing names. A null answer counts as version 0, which is
    // refused below as too old.
    const curl_version_info_data* info = version_info(CURLVERSION_NOW);
    lib.version = info ? info->version_num : 0;
    if (lib.version < OLDEST_VERSION) {
        ::dlclose(handle);
        return fail(Error(fmt::format("{} is libcurl {}, older than {}", file, version_text(lib.version),
                                      version_text(OLDEST_VERSION)))
                        .context("{}", TOO_OLD));
    }
    // Safe beside the program's other threads: none of them calls libcurl before this returns
    // (library() runs it once), and OpenSSL sets itself up under its own lock.
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        // Built before dlclose: easy_strerror and the text it returns belong to the library being
        // unloaded.
        Error error = Error(fmt::format("curl_global_init: {}", lib.easy_strerror(code))).context("{}", MISSING);
        ::dlclose(handle);
        return fail(std::move(error));
    }
    return lib;
}

const Result<Library>& library() {
    // Threads that arrive during the first call wait here until it has finished.
    static const Result<Library> opened = [] {
        auto lib = open(LIBRARY_FILE);
        if (lib) log::get(log::Target::Http).info("已载入 libcurl {}（{}）", version_text(lib->version), LIBRARY_FILE);
        return lib;
    }();
    return opened;
}

}  // namespace pelk_desktop::curl
