/*
 * Sends the sign-in and balance requests and checks the JSON they are answered with. Each request
 * names its reply type, Grant or Me, to the HTTP helper, and that type's from_json() gives either
 * a complete value or an error.
 */
#include "core/api.h"

#include <limits>

#include <fmt/format.h>

#include "core/http.h"

namespace pelk_desktop::api {

Result<Grant> Grant::from_json(const json::Value& value) {
    auto secret = json::required_string(value, "secret");
    if (!secret) return fail(secret.error());
    // Only the secret is required: a missing email or name becomes an empty string, while an error
    // from reading either one fails the whole grant.
    auto email = json::string_or(value, "email", {});
    if (!email) return fail(email.error());
    auto name = json::string_or(value, "name", {});
    if (!name) return fail(name.error());
    return Grant{std::move(*secret), std::move(*email), std::move(*name)};
}

Result<Me> Me::from_json(const json::Value& value) {
    // The const operator[] below needs a key that exists, which this test establishes.
    if (!value.is_object() || !value.contains("balance")) return fail(Error("缺少 \"balance\""));
    const auto& balance = value["balance"];
    // The parser keeps integers that fit in 64 bits as integers; 100.0, 12.5 and anything
    // above the signed range arrive as other kinds.
    if (!balance.is_number_integer()) return fail(Error("\"balance\" 应为整数"));
    // Checked before the conversion, which would wrap: 9223372036854775808 would come out as
    // -9223372036854775808.
    if (balance.is_number_unsigned() &&
        balance.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(Error("\"balance\" 超出范围"));
    }
    return Me{balance.get<std::int64_t>()};
}

Result<Grant> exchange_code(const std::string& base, const std::string& code, const std::string& verifier,
                            const std::string& device) {
    json::Value body = json::Value::object();
    body["code"] = code;
    body["code_verifier"] = verifier;
    body["device"] = device;
    return http::post_json<Grant>(fmt::format("{}/api/desktop/token", base), body, {code, verifier});
}

Result<Me> me(const std::string& base, const std::string& api_key) {
    return http::get_json<Me>(fmt::format("{}/api/comfy/me", base), api_key);
}

}  // namespace pelk_desktop::api
