// The settings store's result codes by name, for the store itself and for
// the code that tests them (the registry daemon); the values are those that
// include/vtux/xsettings.h lists for callers outside the tree.
#pragma once

#include <vtux/xsettings.h>

#include <string>

enum xs_result : int {
    XS_OK = 0,
    XS_EBADNAME = -1,   // a name "." or "..", with "/", or longer than 1024 bytes
    XS_ENOMEM = -2,     // memory, or a parser that cannot be made
    XS_ENOKEY = -3,     // no such key
    XS_ENOTSTRING = -4, // a string read of a blob key
    XS_ENOTBLOB = -5,   // a blob read of a string key
    XS_EXML = -6,       // the file is not well-formed XML
    XS_EBASE64 = -7,    // a blob value that does not decode
    XS_EUTF8 = -8,      // a path or text that is not UTF-8 (message in the store)
    XS_ESYSTEM = -100,  // a system call failed
    XS_ECONTENT = -101, // bad content, or a linked file not saved (message in the store)
};

// The largest settings file the store loads. The registry daemon refuses
// changes that would make it save a larger one, so what it saved always
// loads again.
constexpr long XS_MAX_FILE_SIZE = 64L * 1024 * 1024;

// The reason a load of `store` failed with `code`, for a reader who must
// mend the file: xse_errstr's text, and for a file that is not well-formed
// XML also where the parser stopped and why ("Error parsing XML at line 3,
// column 5: mismatched tag"). Only right after that load.
inline std::string xs_load_error_text(xs_store *store, int code)
{
    if (code == XS_EXML && store != nullptr && store->message[0] != '\0')
        return store->message;
    char text[1024];
    return xse_errstr(store, code, text, sizeof text);
}
