// The proxy login as the web-services library takes it (WSLIB_OPT_ProxyAuth),
// built in one place for every program that talks through a proxy; inline,
// so that programs use it without libvtux exporting it. The caller wipes
// the text once it has been handed on.
#pragma once

#include <string>
#include <string_view>

namespace vt_ws {

// "[domain\]user:password". The colon is always written: the library refuses
// a text without one, and a user whose password is empty is a valid login.
inline std::string proxy_credentials(std::string_view domain, std::string_view user, std::string_view password)
{
    std::string out;
    // Sized once, so that no copy of the password is left in freed memory.
    out.reserve(domain.size() + user.size() + password.size() + 2);
    if (!domain.empty()) {
        out += domain;
        out += '\\';
    }
    out += user;
    out += ':';
    out += password;
    return out;
}

// The same, or "" when neither a user nor a password is set: then no login
// is sent at all. Null texts count as empty.
inline std::string proxy_login(const char *domain, const char *user, const char *password)
{
    auto text = [](const char *t) { return std::string_view(t != nullptr ? t : ""); };
    if (text(user).empty() && text(password).empty())
        return {};
    return proxy_credentials(text(domain), text(user), text(password));
}

} // namespace vt_ws
