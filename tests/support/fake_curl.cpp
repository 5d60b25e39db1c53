// A stand-in libcurl, opened by the tests in place of the system's: it says it is whichever
// version a test sets, refuses the options an old or a cut-down build refuses, records every
// option a request sets, and answers each request with 200 and a small JSON body.

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

// The header's own declaration of curl_url_get is moved aside: whether its handle is const
// differs between versions, and the definition below serves either.
#define CURL_DISABLE_TYPECHECK
#define curl_url_get curl_url_get_as_declared
#include <curl/curl.h>
#undef curl_url_get

struct Curl_URL {
    std::string url;
};

namespace {

struct Settings {
    unsigned version = 0x075800;
    std::optional<CURLoption> refused;
    CURLcode refusal = CURLE_UNKNOWN_OPTION;
};

struct Record {
    std::map<int, long long> numbers;
    std::map<int, std::string> texts;
    int performed = 0;
};

struct Handle {
    curl_write_callback write = nullptr;
    void* write_data = nullptr;
};

Settings settings;
Record record;

bool is_text_option(CURLoption option) {
    switch (option) {
        case CURLOPT_URL:
        case CURLOPT_PROTOCOLS_STR:
        case CURLOPT_REDIR_PROTOCOLS_STR:
        case CURLOPT_PROXY:
        case CURLOPT_NOPROXY:
            return true;
        default:
            return false;
    }
}

// What a libcurl of the set version answers for `option`, before it looks at the value.
std::optional<CURLcode> refusal_of(CURLoption option) {
    if (settings.refused == option) return settings.refusal;
    const bool knows_text_protocols = settings.version >= 0x075500;
    if (!knows_text_protocols && (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR)) {
        return CURLE_UNKNOWN_OPTION;
    }
    return std::nullopt;
}

// The scheme, host and port of "scheme://host[:port]/…".
std::optional<std::string> url_part(const std::string& url, CURLUPart part) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    const std::string scheme = url.substr(0, scheme_end);
    const auto host_start = scheme_end + 3;
    const auto authority = url.substr(host_start, url.find('/', host_start) - host_start);
    const auto colon = authority.find(':');
    switch (part) {
        case CURLUPART_SCHEME:
            return scheme;
        case CURLUPART_HOST:
            return authority.substr(0, colon);
        case CURLUPART_PORT:
            if (colon != std::string::npos) return authority.substr(colon + 1);
            return scheme == "https" ? "443" : "80";
        default:
            return std::nullopt;
    }
}

}  // namespace

extern "C" {

// The tests' side: the version to report and one option to refuse with `code` (-1: none).
__attribute__((visibility("default"))) void fake_curl_configure(unsigned version, int refused, int code) {
    settings.version = version;
    settings.refused = refused < 0 ? std::nullopt : std::optional(static_cast<CURLoption>(refused));
    settings.refusal = static_cast<CURLcode>(code);
    record = {};
}

// The last value a request set for a number option, or -1 when none set it.
__attribute__((visibility("default"))) long long fake_curl_number(int option) {
    const auto found = record.numbers.find(option);
    return found == record.numbers.end() ? -1 : found->second;
}

// The last text a request set for a text option, or null when none set it.
__attribute__((visibility("default"))) const char* fake_curl_text(int option) {
    const auto found = record.texts.find(option);
    return found == record.texts.end() ? nullptr : found->second.c_str();
}

__attribute__((visibility("default"))) int fake_curl_performed() { return record.performed; }

curl_version_info_data* curl_version_info(CURLversion) {
    static curl_version_info_data info{};
    static char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", settings.version >> 16, (settings.version >> 8) & 0xff,
                  settings.version & 0xff);
    info.age = CURLVERSION_NOW;
    info.version = text;
    info.version_num = settings.version;
    return &info;
}

CURLcode curl_global_init(long) { return CURLE_OK; }

CURL* curl_easy_init() { return new Handle; }

void curl_easy_cleanup(CURL* easy) { delete static_cast<Handle*>(easy); }

// libcurl's own declarations end the named parameters with an enum, which clang warns of.
#pragma GCC diagnostic ignored "-Wvarargs"

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    if (const auto refused = refusal_of(option)) return *refused;
    auto* handle = static_cast<Handle*>(easy);
    std::va_list values;
    va_start(values, option);
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        record.numbers[option] = va_arg(values, long);
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        record.numbers[option] = va_arg(values, curl_off_t);
    } else if (option == CURLOPT_WRITEFUNCTION) {
        handle->write = va_arg(values, curl_write_callback);
    } else {
        void* pointer = va_arg(values, void*);
        if (option == CURLOPT_WRITEDATA) handle->write_data = pointer;
        if (is_text_option(option)) record.texts[option] = pointer ? static_cast<const char*>(pointer) : "";
    }
    va_end(values);
    return CURLE_OK;
}

CURLcode curl_easy_perform(CURL* easy) {
    auto* handle = static_cast<Handle*>(easy);
    ++record.performed;
    char body[] = R"({"ok":true})";
    if (handle->write && handle->write(body, 1, std::strlen(body), handle->write_data) != std::strlen(body)) {
        return CURLE_WRITE_ERROR;
    }
    return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL*, CURLINFO info, ...) {
    std::va_list values;
    va_start(values, info);
    if (info == CURLINFO_RESPONSE_CODE) *va_arg(values, long*) = 200;
    static char json[] = "application/json";
    if (info == CURLINFO_CONTENT_TYPE) *va_arg(values, char**) = json;
    if (info == CURLINFO_REDIRECT_URL) *va_arg(values, char**) = nullptr;
    va_end(values);
    return CURLE_OK;
}

const char* curl_easy_strerror(CURLcode code) {
    return code == CURLE_UNKNOWN_OPTION ? "An unknown option was passed in to libcurl" : "stand-in libcurl error";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    auto* item = new curl_slist{strdup(text), nullptr};
    if (!list) return item;
    curl_slist* last = list;
    while (last->next) last = last->next;
    last->next = item;
    return list;
}

void curl_slist_free_all(curl_slist* list) {
    while (list) {
        curl_slist* next = list->next;
        std::free(list->data);
        delete list;
        list = next;
    }
}

CURLU* curl_url() { return new Curl_URL; }

void curl_url_cleanup(CURLU* url) { delete url; }

CURLUcode curl_url_set(CURLU* url, CURLUPart, const char* text, unsigned int) {
    url->url = text;
    return url_part(url->url, CURLUPART_SCHEME) ? CURLUE_OK : CURLUE_MALFORMED_INPUT;
}

CURLUcode curl_url_get(const CURLU* url, CURLUPart what, char** part, unsigned int) {
    const auto value = url_part(url->url, what);
    if (!value) return CURLUE_MALFORMED_INPUT;
    *part = strdup(value->c_str());
    return CURLUE_OK;
}

void curl_free(void* pointer) { std::free(pointer); }

}  // extern "C"
