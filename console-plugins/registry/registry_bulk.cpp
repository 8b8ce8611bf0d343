// The bulk commands of the registry plug-in, each run in a child process of
// the console because it reads standard input: getkeys dumps subtrees as
// lines "<path><><value>", setkeys loads such lines, delkeys deletes keys
// line by line. A dump is meant to be loaded again unchanged, so it never
// prints a line that setkeys would read as another key: a key whose path or
// value holds a line break, or whose path holds "<>", is reported and left
// out. Every command goes through all of its input and fails at the end
// when any line or key failed, so that a script sees the failure.
#include "console-plugins/registry/registry.h"
#include "console-plugins/registry/registry_lines.h"

#include "console-plugins/common/console_words.h"
#include "core/base/ownership.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

namespace {

// Lines of setkeys and delkeys longer than this are refused: nothing the
// registry stores is that long, and the line is never held whole.
constexpr size_t kMaxLine = 16u << 20;

// getkeys takes its input in pieces of at most this many characters.
constexpr int kPathPiece = 2046;

// Reads a key's value whole. `listed_size` is the size its parent's
// listing gave (negative: unknown), which spares asking the daemon for it,
// and for a text listed empty (most keys that only hold others) spares the
// read: it is taken as the listing saw it. A value listed with a size that
// grew since is read again at its new size.
int read_value(const std::string &path, int64_t listed_size, std::string &value)
{
    if (listed_size == 0) {
        value.clear();
        return 0;
    }
    if (listed_size > 0 && listed_size < static_cast<int64_t>(UINT32_MAX) - 2) {
        value.assign(static_cast<size_t>(listed_size) + 2, '\0');
        int rc = XRegGetValue(LOCAL_MACHINE, path.c_str(), value.data(), static_cast<uint32_t>(value.size()));
        if (rc != 0)
            return rc;
        value.resize(strlen(value.c_str()));
        if (value.size() <= static_cast<size_t>(listed_size))
            return 0;
    }
    char *text = nullptr;
    uint32_t size = 0;
    int rc = XRegGetValue2(LOCAL_MACHINE, path.c_str(), &text, &size);
    if (rc == 0)
        value.assign(text, size);
    free(text);
    return rc;
}

// Prints "<path><><value>" for the key and dumps each sub-key after it.
// Returns false when a key was left out of the dump or could not be read.
bool dump(const std::string &path, int64_t listed_size, std::string &out)
{
    bool complete = true;
    std::string p = path;
    if (p.size() > 1) {
        if (p.back() == '/')
            p.pop_back();
        std::string value;
        int rc = read_value(p, listed_size, value);
        if (rc != 0) {
            registry_error(rc);
            return false;
        }
        if (p.find_first_of("\r\n") != std::string::npos || p.find("<>") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            console_error(VT_("Key '%s' left out: its path or value holds a line break, or its path \"<>\""),
                          console_escaped(p.c_str()).c_str());
            complete = false;
        } else {
            out.append(p).append("<>").append(value).append("\n");
        }
        // A large dump goes out while it is made.
        if (out.size() > 65536) {
            fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::string listed = p == "/" ? p : p + "/";
    vt::xreg_enum_ptr handle;
    int rc = XRegEnumOpen2(LOCAL_MACHINE, listed.c_str(), vt::out(handle));
    if (rc != 0) {
        console_error("Failed to open enum on key '%s': %s", console_escaped(listed.c_str()).c_str(),
                      XRegErrString(rc));
        return false;
    }
    xreg_enum_entry *entry = nullptr;
    while ((rc = xreg_enum_read(handle.get(), &entry)) == 0) {
        std::string child = p == "/" ? p + entry->name : p + "/" + entry->name;
        complete = dump(child, entry->value_type == XRKT_STRING ? entry->value_size : -1, out) && complete;
    }
    handle.reset();
    if (rc != XREG_ENOMORE) {
        registry_error(rc);
        return false;
    }
    return complete;
}

// Hands each line of standard input for setkeys and delkeys to `each`,
// which returns false for a line that failed, and reports the lines that
// are not used. Returns 0, or VT_EFAULT when a line failed or was refused
// (a last line without its line end is only a warning).
int for_each_input_line(const std::function<bool(const std::string &)> &each)
{
    bool failed = false;
    auto take = [&](const std::string &line) { failed = !each(line) || failed; };
    read_input_lines(stdin, kMaxLine, take, [&](unsigned number, InputProblem problem) {
        switch (problem) {
        case InputProblem::too_long:
            console_error(VT_("Line %u is longer than 16 MiB and was not used"), number);
            failed = true;
            break;
        case InputProblem::nul_byte:
            console_error(VT_("Line %u holds a NUL byte and was not used"), number);
            failed = true;
            break;
        case InputProblem::no_line_end:
            fflush(stdout);
            flockfile(stderr);
            fputs(VT_("Warning: "), stderr);
            fprintf(stderr, VT_("the last line (%u) has no line end and was not used"), number);
            fputc('\n', stderr);
            funlockfile(stderr);
            break;
        }
    });
    return failed ? static_cast<int>(VT_EFAULT) : 0;
}

} // namespace

// Dumps the subtree of each key path read from standard input.
int registry_getkeys(vtsafe_param_t *, uint32_t)
{
    char line[kPathPiece + 2];
    bool complete = true;
    std::string out;
    while (fgets(line, kPathPiece + 1, stdin) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        line[strcspn(line, "\r")] = '\0';
        size_t n = strlen(line);
        while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1])))
            line[--n] = '\0';
        if (n == 0 || line[0] == '#')
            continue;
        std::string path = line[0] == '/' ? line : std::string("/") + line;
        complete = dump(path, -1, out) && complete;
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    return complete ? 0 : static_cast<int>(VT_EFAULT);
}

// Sets each "<path><><value>" line: the key is the text before the first
// "<>", the value what follows up to a carriage return.
int registry_setkeys(vtsafe_param_t *, uint32_t)
{
    return for_each_input_line([](const std::string &line) {
        size_t split = line.find("<>");
        if (split == std::string::npos)
            return true;
        std::string key = line.substr(0, split);
        std::string value = line.substr(split + 2);
        value.resize(std::min(value.size(), value.find('\r')));
        int rc = XRegSetValue(LOCAL_MACHINE, key.c_str(), value.c_str());
        if (rc != 0)
            registry_error(rc);
        return rc == 0;
    });
}

// Deletes the key each line names, as written (a carriage return included).
int registry_delkeys(vtsafe_param_t *, uint32_t)
{
    return for_each_input_line([](const std::string &line) {
        if (registry_is_root(line.c_str())) {
            console_error("%s", VT_("The root key cannot be deleted"));
            return false;
        }
        int rc = XRegDelKey(LOCAL_MACHINE, line.c_str());
        if (rc != 0)
            registry_error(rc);
        return rc == 0;
    });
}
