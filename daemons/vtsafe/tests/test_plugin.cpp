// Console plug-ins for the tests of vtsafe, one source built into several
// ".plg" files (VTSAFE_TEST_VARIANT selects which). Every handler appends one
// line to the file named by VTSAFE_TEST_RECORD:
//   <plug-in>|<current_command>|<label>[|<value>...]
// with each parameter value as "i:<n>", "f:<x>", "s:<text>" ("s:-" for
// none) or "l:<count>:<word>,<word>..."; init and uninit append
// "<plug-in>:init" and "<plug-in>:uninit".
#include <vtux/errors.h>
#include <vtux/vtsafe_plugin.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define ALPHA 1
#define BETA 2
#define GAMMA 3
#define DELTA 4
#define NEWER 5
#define OLDER 6
#define BADNAME 7


// Each plug-in defines this same-named function with its own result.
int shared_probe()
{
    return VTSAFE_TEST_VARIANT;
}

namespace {

// The plug-in's own record (defined at the end of the file).
const vtsafe_plugin_interface_t &self();

void append_line(const std::string &text)
{
    const char *path = getenv("VTSAFE_TEST_RECORD");
    if (path == nullptr)
        return;
    if (FILE *f = fopen(path, "a")) {
        fprintf(f, "%s\n", text.c_str());
        fclose(f);
    }
}

std::string value_text(const vtsafe_param_t &p)
{
    char buf[64];
    switch (p.type) {
    case VTSAFE_PARAM_INT:
        return "i:" + std::to_string(*static_cast<int32_t *>(p.value));
    case VTSAFE_PARAM_FLOAT:
        snprintf(buf, sizeof buf, "f:%g", static_cast<double>(*static_cast<float *>(p.value)));
        return buf;
    case VTSAFE_PARAM_STRING:
        return std::string("s:") + (p.value != nullptr ? static_cast<const char *>(p.value) : "-");
    default: {
        auto *list = static_cast<vtsafe_param_list_t *>(p.value);
        std::string text = "l:" + std::to_string(list->count) + ":";
        for (uint32_t i = 0; i < list->count; i++) {
            if (i > 0)
                text += ',';
            text += list->items[i];
        }
        return text;
    }
    }
}

[[maybe_unused]] int record(const char *label, vtsafe_param_t *params, uint32_t count)
{
    std::string line = std::string(self().name) + "|" +
                       (self().current_command != nullptr ? self().current_command
                                                                           : "-") +
                       "|" + label;
    for (uint32_t i = 0; i < count; i++) {
        line += '|';
        line += value_text(params[i]);
    }
    append_line(line);
    return 0;
}

#define HANDLER(label) (+[](vtsafe_param_t *p, uint32_t n) { return record(label, p, n); })

int init()
{
    append_line(std::string(self().name) + ":init");
    return getenv("VTSAFE_TEST_FAIL_INIT") != nullptr ? static_cast<int>(VT_EINVAL) : 0;
}

void uninit()
{
    append_line(std::string(self().name) + ":uninit");
}

[[maybe_unused]] int probe(vtsafe_param_t *, uint32_t)
{
    printf("%s probe %d\n", self().name, shared_probe());
    return 0;
}

#if VTSAFE_TEST_VARIANT == ALPHA

// Copies standard input to standard output (a command that reads input).
int cat(vtsafe_param_t *p, uint32_t n)
{
    char buf[4096];
    ssize_t got;
    std::string all;
    while ((got = read(STDIN_FILENO, buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(got));
    fwrite(all.data(), 1, all.size(), stdout);
    return record("cat", p, n);
}

int exit_with(vtsafe_param_t *p, uint32_t n)
{
    record("forkfail", p, n);
    return *static_cast<int32_t *>(p[0].value);
}

vtsafe_param_t key_param[] = {{VTSAFE_PARAM_STRING, "/[^ ]*", 1, nullptr, "key", nullptr, nullptr, nullptr}};
vtsafe_param_t set_params[] = {{VTSAFE_PARAM_STRING, "/.*", 1, nullptr, "key", nullptr, nullptr, nullptr},
                               {VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "value", nullptr, nullptr, nullptr}};
vtsafe_param_t host_param[] = {{VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "host", nullptr, nullptr, nullptr}};
vtsafe_param_t int_param[] = {{VTSAFE_PARAM_INT, "ignored(", 1, nullptr, "n", nullptr, nullptr, nullptr}};
vtsafe_param_t optint_param[] = {{VTSAFE_PARAM_INT, nullptr, 0, "7", "n", nullptr, nullptr, nullptr}};
vtsafe_param_t float_param[] = {{VTSAFE_PARAM_FLOAT, nullptr, 1, nullptr, "f", nullptr, nullptr, nullptr}};
vtsafe_param_t optfloat_param[] = {{VTSAFE_PARAM_FLOAT, nullptr, 0, nullptr, "f", nullptr, nullptr, nullptr}};
vtsafe_param_t str_param[] = {{VTSAFE_PARAM_STRING, "[a-z]+", 0, "dflt", "s", nullptr, nullptr, nullptr}};
vtsafe_param_t strnodef_param[] = {{VTSAFE_PARAM_STRING, "[a-z]+", 0, nullptr, "s", nullptr, nullptr, nullptr}};
vtsafe_param_t list_param[] = {{VTSAFE_PARAM_LIST, "[a-z\\\\,:]+", 1, nullptr, "items", nullptr, nullptr, nullptr}};
vtsafe_param_t optlist_param[] = {{VTSAFE_PARAM_LIST, "[a-z]+", 0, nullptr, "items", nullptr, nullptr, nullptr}};
vtsafe_param_t pair_params[] = {{VTSAFE_PARAM_STRING, "[a-z]+", 1, nullptr, "a", nullptr, nullptr, nullptr},
                                {VTSAFE_PARAM_INT, nullptr, 0, nullptr, "b", nullptr, nullptr, nullptr}};
// Some plug-ins keep unrelated texts in `value`; the console ignores them.
vtsafe_param_t valued_param[] = {
    {VTSAFE_PARAM_STRING, nullptr, 0, "dv", "s", const_cast<char *>("kept text"), nullptr, nullptr}};
vtsafe_param_t code_param[] = {{VTSAFE_PARAM_INT, nullptr, 1, nullptr, "code", nullptr, nullptr, nullptr}};
vtsafe_param_t badtype_param[] = {{7, nullptr, 0, nullptr, "odd", nullptr, nullptr, nullptr}};
vtsafe_param_t badregex_param[] = {{VTSAFE_PARAM_STRING, "(", 1, nullptr, "x", nullptr, nullptr, nullptr}};
vtsafe_param_t def_param[] = {{VTSAFE_PARAM_STRING, nullptr, 0, "none", "arg", nullptr, nullptr, nullptr}};

vtsafe_command_t server_commands[] = {
    {"add", "add", nullptr, 0, host_param, 1, 0, HANDLER("add"), nullptr, nullptr, nullptr},
    {"del", "del", nullptr, 0, host_param, 1, 0, HANDLER("del"), nullptr, nullptr, nullptr},
};

vtsafe_command_t opts_commands[] = {
    {"int", "int", nullptr, 0, int_param, 1, 0, HANDLER("int"), nullptr, nullptr, nullptr},
    {"optint", "optint", nullptr, 0, optint_param, 1, 0, HANDLER("optint"), nullptr, nullptr, nullptr},
    {"float", "float", nullptr, 0, float_param, 1, 0, HANDLER("float"), nullptr, nullptr, nullptr},
    {"optfloat", "optfloat", nullptr, 0, optfloat_param, 1, 0, HANDLER("optfloat"), nullptr, nullptr, nullptr},
    {"str", "str", nullptr, 0, str_param, 1, 0, HANDLER("str"), nullptr, nullptr, nullptr},
    {"strnodef", "strnodef", nullptr, 0, strnodef_param, 1, 0, HANDLER("strnodef"), nullptr, nullptr, nullptr},
    {"list", "list", nullptr, 0, list_param, 1, 0, HANDLER("list"), nullptr, nullptr, nullptr},
    {"optlist", "optlist", nullptr, 0, optlist_param, 1, 0, HANDLER("optlist"), nullptr, nullptr, nullptr},
    {"pair", "pair", nullptr, 0, pair_params, 2, 0, HANDLER("pair"), nullptr, nullptr, nullptr},
};

vtsafe_command_t commands[] = {
    {"re:(getkey|g)", "getkey", nullptr, 0, key_param, 1, 0, HANDLER("getkey"), nullptr, nullptr, nullptr},
    {"setkey", "setkey", nullptr, 0, set_params, 2, 0, HANDLER("setkey"), nullptr, nullptr, nullptr},
    {"re:(x|xyz)", "xyz", nullptr, 0, nullptr, 0, 0, HANDLER("xyz"), nullptr, nullptr, nullptr},
    {"server", "server", server_commands, 2, nullptr, 0, 0, HANDLER("server"), nullptr, nullptr, nullptr},
    {"opts", "opts", opts_commands, 9, nullptr, 0, 0, nullptr, "Help of ${bold}opts${normal}", nullptr, nullptr},
    {"noimpl", "noimpl", nullptr, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {"fail", "fail", nullptr, 0, nullptr, 0, 0,
     +[](vtsafe_param_t *p, uint32_t n) { return record("fail", p, n), static_cast<int>(VT_EFAULT); }, nullptr,
     nullptr, nullptr},
    {"cat", "cat", nullptr, 0, nullptr, 0, 1, cat, nullptr, nullptr, nullptr},
    {"forkfail", "forkfail", nullptr, 0, code_param, 1, 1, exit_with, nullptr, nullptr, nullptr},
    {"probe", "probe", nullptr, 0, nullptr, 0, 0, probe, nullptr, nullptr, nullptr},
    {"valued", "valued", nullptr, 0, valued_param, 1, 0, HANDLER("valued"), nullptr, nullptr, nullptr},
    {"badtype", "badtype", nullptr, 0, badtype_param, 1, 0, HANDLER("badtype"), nullptr, nullptr, nullptr},
    {"badregex", "badregex", nullptr, 0, badregex_param, 1, 0, HANDLER("badregex"), nullptr, nullptr, nullptr},
    // A pattern that does not compile ends every lookup that reaches it.
    {"re:(", "broken", nullptr, 0, nullptr, 0, 0, HANDLER("broken"), nullptr, nullptr, nullptr},
};

vtsafe_command_t default_command = {"def", "def", nullptr, 0, def_param, 1, 0, HANDLER("def"), nullptr, nullptr,
                                    nullptr};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {"alpha", "re:(alpha|al)", "Test Author A", "First test plug-in", {1, 2, 3, 4},
                           VTSAFE_PLUGIN_INTERFACE_VERSION, init, uninit, commands,
                           sizeof commands / sizeof commands[0], &default_command, nullptr, nullptr};

#elif VTSAFE_TEST_VARIANT == BETA

vtsafe_command_t commands[] = {
    {"one", "one", nullptr, 0, nullptr, 0, 0, HANDLER("one"), nullptr, nullptr, nullptr},
    {"probe", "probe", nullptr, 0, nullptr, 0, 0, probe, nullptr, nullptr, nullptr},
};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {"beta", nullptr, "Test Author B", "Second test plug-in", {2, 0, 0, 1},
                           VTSAFE_PLUGIN_INTERFACE_VERSION, init, uninit, commands, 2, nullptr,
                           "${bold}beta${normal} help for ${binname}", nullptr};

#elif VTSAFE_TEST_VARIANT == GAMMA

// No command table: the default command takes the words that follow.
vtsafe_param_t def_params[] = {{VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "word", nullptr, nullptr, nullptr}};
vtsafe_command_t default_command = {"def", "def", nullptr, 0, def_params, 1, 0,
                                    +[](vtsafe_param_t *p, uint32_t n) {
                                        printf("gamma probe %d\n", shared_probe());
                                        return record("def", p, n);
                                    },
                                    nullptr, nullptr, nullptr};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {"gamma", "RE:(gamma|al)", "Test Author C", "Third test plug-in", {3, 0, 0, 0},
                           VTSAFE_PLUGIN_INTERFACE_VERSION, init, uninit, nullptr, 0, &default_command, nullptr,
                           nullptr};

#elif VTSAFE_TEST_VARIANT == DELTA

} // namespace

// A name pattern without the colon is ignored: only the name selects.
VTSAFE_PLUGIN_INTERFACE = {"delta", "re(delta|de)", "Test Author D", "Fourth test plug-in", {4, 0, 0, 0},
                           VTSAFE_PLUGIN_INTERFACE_VERSION, init, uninit, nullptr, 0, nullptr, nullptr, nullptr};

#elif VTSAFE_TEST_VARIANT == NEWER || VTSAFE_TEST_VARIANT == OLDER

} // namespace

VTSAFE_PLUGIN_INTERFACE = {VTSAFE_TEST_VARIANT == NEWER ? "newer" : "older", nullptr, "", "Other interface",
                           {1, 0, 0, 0}, VTSAFE_TEST_VARIANT == NEWER ? 0x02020002u : 0x02020000u, init, uninit,
                           nullptr, 0, nullptr, nullptr, nullptr};

#elif VTSAFE_TEST_VARIANT == BADNAME

} // namespace

VTSAFE_PLUGIN_INTERFACE = {"badname", "re:(unclosed", "", "Bad name pattern", {1, 0, 0, 0},
                           VTSAFE_PLUGIN_INTERFACE_VERSION, init, uninit, nullptr, 0, nullptr, nullptr, nullptr};

#endif

namespace {

const vtsafe_plugin_interface_t &self()
{
    return vtsafe_plugin_interface;
}

} // namespace
