#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace pelk_desktop::api {

// What a sign-in gives: the API key and the account it belongs to.
struct Grant {
    std::string secret;
    std::string email;
    std::string name;

    static constexpr bool HOLDS_SECRET = true;

    bool operator==(const Grant&) const = default;

    static Result<Grant> from_json(const json::Value& value);
};

// The account's credit balance, in whole credits.
struct Me {
    std::int64_t balance = 0;

    bool operator==(const Me&) const = default;

    static Result<Me> from_json(const json::Value& value);
};

// Trades the browser's one-time code (and the verifier of the same sign-in) for an API key.
Result<Grant> exchange_code(const std::string& base, const std::string& code, const std::string& verifier,
                            const std::string& device);

// Reads the balance of the account the key belongs to; also the connection test.
Result<Me> me(const std::string& base, const std::string& api_key);

}  // namespace pelk_desktop::api
