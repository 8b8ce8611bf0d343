// Words of the console command line as the plug-ins take them: names that
// become one component of a registry key, secrets (given on the command
// line or, as "-", on standard input, and stored in the encoded form), and
// the date form of the dumps. Header-only: each plug-in compiles its own
// hidden copy.
#pragma once

#include "console-plugins/common/console_print.h"
#include "core/text/escape.h"
#include "core/text/safe_path.h"

#include <vtux/encoding.h>
#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/vtsafe_plugin.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

// The text of string parameter i of a handler's parameters; null when the
// word was not given (or there is no such parameter).
static inline const char *console_param_text(const vtsafe_param_t *params, uint32_t count, uint32_t i)
{
    return params != nullptr && i < count ? static_cast<const char *>(params[i].value) : nullptr;
}

// The longest secret whose encoded form fits the 2048-byte buffers that hold
// the stored form (2 x 1016 + 4 characters and the terminator).
constexpr size_t kConsoleSecretMax = 1016;

// True when a word may become one component of a key path: not empty, no
// "/" (it would address another key) and no control character (it would
// reach dumps and terminals).
static inline bool console_key_component_ok(const char *word)
{
    return vt::safe_path_component(word, vt::kKeyComponent);
}

// The text with every control character (and DEL) written "\xNN", so that
// no field forges a line or reaches a terminal as an escape sequence.
static inline std::string console_escaped(const char *text)
{
    return vt::escaped(text, vt::kConsoleEscapes);
}

// Refuses a word that may not become a key component with "Error: " and the
// invalid-name message; true when the word is fine.
static inline bool console_check_component(const char *word)
{
    if (console_key_component_ok(word))
        return true;
    console_error(VT_("Invalid name '%s' (a name is not empty and holds neither '/' nor control characters)"),
                  console_escaped(word).c_str());
    return false;
}

// Overwrites a secret before its memory is given back.
static inline void console_wipe(std::string &secret)
{
    if (!secret.empty())
        explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// The secret a word stands for: the word itself, or for "-" one line of
// standard input without its line end ("\n" or "\r\n"), so that a password
// need not appear in the process list. Returns false after a message when
// the line is longer than any storable secret or holds a NUL byte.
static inline bool console_secret_word(const char *word, std::string &secret)
{
    secret.clear();
    if (word == nullptr)
        return true;
    if (strcmp(word, "-") != 0) {
        secret = word;
        return true;
    }
    int c;
    bool too_long = false, binary = false;
    while ((c = getchar()) != EOF && c != '\n') {
        if (c == '\0')
            binary = true;
        if (secret.size() > kConsoleSecretMax)
            too_long = true;
        else
            secret.push_back(static_cast<char>(c));
    }
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    if (too_long || binary) {
        console_wipe(secret);
        console_error("%s", binary ? VT_("The password read from standard input holds a NUL byte")
                                   : VT_("The password read from standard input is too long"));
        return false;
    }
    return true;
}

// The stored form of a secret (the empty text for an empty secret). Returns
// false after "Error: " and the reason when the secret is too long to store
// or cannot be encoded, before the caller writes anything.
static inline bool console_encode_secret(const std::string &secret, std::string &encoded)
{
    encoded.clear();
    if (secret.empty())
        return true;
    if (secret.size() > kConsoleSecretMax) {
        console_error(VT_("The password is too long (at most %u characters)"),
                      static_cast<unsigned>(kConsoleSecretMax));
        return false;
    }
    int size = EncodeString(secret.c_str(), nullptr);
    if (size <= 0) {
        console_error("%s", "Failed to encode password");
        return false;
    }
    encoded.assign(static_cast<size_t>(size) + 1, '\0');
    if (EncodeString(secret.c_str(), encoded.data()) != size) {
        encoded.clear();
        console_error("%s", "Failed to encode password");
        return false;
    }
    encoded.resize(static_cast<size_t>(size));
    return true;
}

// A time as local time in the form of the dumps, "%a, %d %b %Y %H:%M:%S %z
// (%Z)", at most size - 1 characters; returns the buffer.
static inline const char *console_local_time(time_t when, char *buffer, size_t size)
{
    struct tm local {};
    buffer[0] = '\0';
    if (localtime_r(&when, &local) != nullptr)
        strftime(buffer, size, "%a, %d %b %Y %H:%M:%S %z (%Z)", &local);
    return buffer;
}
