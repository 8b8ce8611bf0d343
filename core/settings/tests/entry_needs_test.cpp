// When a part of an entry is in use, and so asked for what it needs: a
// table of small trees and the faults each gives (the end-to-end run of
// every need is logger-plugins/tests/entry_needs_e2e_test.cpp).
#include "core/settings/entry_needs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace {

// A tree of "path" -> value; a value "<unreadable>" cannot be read. Names
// compare as the registry compares them.
class map_view final : public vt::settings_view {
public:
    explicit map_view(std::map<std::string, std::string> keys)
    {
        for (auto &[path, value] : keys)
            add(path, value);
    }
    // `value` is written only for held::present; the other two results leave the caller's string
    // alone.
    held value(const std::string &path, std::string *value) const override
    {
        auto it = keys_.find(fold(path));
        if (it == keys_.end())
            return held::absent;
        if (it->second == "<unreadable>")
            return held::unknown;
        *value = it->second;
        return held::present;
    }
    // A path without children is an empty list and still a success, so this view never reports a
    // listing that failed.
    bool children(const std::string &path, std::vector<std::string> *names) const override
    {
        names->clear();
        auto it = children_.find(fold(path));
        if (it != children_.end())
            *names = it->second;
        return true;
    }

private:
    static std::string fold(std::string s)
    {
        for (char &c : s)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // Adding "/A/b/c" also creates "/A/b" and "/A" with empty values, each listed under its
    // parent, so a test tree need only name its leaves. The recursion ends at a top-level key,
    // which is nobody's child.
    void add(const std::string &path, const std::string &value)
    {
        keys_[fold(path)] = value;
        size_t slash = path.rfind('/');
        if (slash == 0 || slash == std::string::npos)
            return;
        std::string parent = path.substr(0, slash);
        std::vector<std::string> &siblings = children_[fold(parent)];
        // Names that differ only in case are one child, and the first spelling seen is the one
        // that children() returns.
        if (std::find_if(siblings.begin(), siblings.end(), [&](const std::string &n) {
                return fold(n) == fold(path.substr(slash + 1));
            }) == siblings.end())
            siblings.push_back(path.substr(slash + 1));
        // An existing parent keeps its value; only a missing one gets the empty text.
        if (keys_.count(fold(parent)) == 0)
            add(parent, "");
    }
    std::map<std::string, std::string> keys_;
    std::map<std::string, std::vector<std::string>> children_;
};

const std::string E = "/VTUX/LoggerDaemon/Config/Messages/Enum/";
const std::string P = "/VTUX/LoggerDaemon/Plugins/Enum/";
const std::string G = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/";

TEST(EntryFaults, OnlyPartsInUseAreAskedForWhatTheyNeed)
{
    // The plainlog cases show both kinds of fault: without a Path the key is missing, with an
    // empty one it is held but does not do. The key is written "path" in one tree and still found.
    // An empty TemplatePath or MailFrom and a Timeout of "0" raise no fault for smtp, so emptiness
    // counts against some keys only. An unreadable Path gives no fault either.
    const struct Case {
        const char *note;
        std::map<std::string, std::string> tree;
        std::vector<std::string> faults; // "part key state"
        // With "vtuprad" the plainlog entry that lacks its Path goes unreported and only the
        // Mirror fault remains; the empty default reports the logger's parts.
        const char *reader = "";
    } cases[] = {
        {"switched on without its file",
         {{P + "plainlog", ""}, {E + "*.error/plainlog", "y"}},
         {E + "*.error/plainlog Path missing"}},
        {"any value beginning with y switches it on, an empty file is none",
         {{P + "plainlog", ""}, {E + "*.error/plainlog", "Yes please"}, {E + "*.error/plainlog/path", ""}},
         {E + "*.error/plainlog Path held"}},
        {"switched off", {{P + "plainlog", ""}, {E + "*.error/plainlog", "n"}}, {}},
        {"its plug-in not loaded", {{E + "*.error/plainlog", "y"}}, {}},
        {"a name the logger ignores", {{P + "plainlog", ""}, {E + "*.eror/plainlog", "y"}}, {}},
        {"what cannot be read holds what it needs",
         {{P + "plainlog", ""}, {E + "*.error/plainlog", "y"}, {E + "*.error/plainlog/Path", "<unreadable>"}},
         {}},
        {"a plug-in's own settings are in use while it is loaded",
         {{P + "smtp", ""}, {G + "smtp/TemplatePath", ""}, {G + "smtp/Timeout", "0"}, {G + "smtp/MailFrom", ""}},
         {G + "smtp Servers missing"}},
        {"even when they are absent",
         {{P + "smtp", ""}},
         {G + "smtp TemplatePath missing", G + "smtp Servers missing", G + "smtp Timeout missing",
          G + "smtp MailFrom missing"}},
        {"a back end listed but switched off",
         {{P + "tablelog", ""},
          {G + "tablelog/BackendPath", "/b"},
          {G + "tablelog/Backends/sqlite", ""},
          {E + "vtmaild.*/tablelog", "y"},
          {E + "vtmaild.*/tablelog/ActiveBackends/sqlite", "no"}},
         {E + "vtmaild.*/tablelog ActiveBackends held"}},
        {"the reader's parts only",
         {{P + "plainlog", ""}, {E + "*.error/plainlog", "y"}, {"/VTUX/UpraDaemon/UpdateServers/Mirror", ""}},
         {"/VTUX/UpraDaemon/UpdateServers/Mirror Host missing"},
         "vtuprad"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> found;
        // `present` tells a key that exists with an unusable value from one that is not there.
        for (const vt::entry_fault &f : vt::entry_faults(map_view(c.tree), c.reader))
            found.push_back(f.part + " " + f.key->path + (f.present ? " held" : " missing"));
        // The vectors are compared in order, so the order in which entry_faults reports is part of
        // what is tested: TemplatePath, Servers, Timeout, MailFrom for smtp.
        EXPECT_EQ(c.faults, found) << c.note;
    }
}

} // namespace
