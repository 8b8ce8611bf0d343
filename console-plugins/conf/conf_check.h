// Whether a file tree is a whole settings tree, judged against the default
// settings file as shipped: every key its marks say a daemon needs is
// present, and every key is one that a program of the suite reads or that
// the registry holds already. A key is read when the default file holds it,
// or when it lies below a key whose sub-keys are entries named by the
// administrator and the tables of core/settings/entry_keys.h (those the
// entries' readers take their keys from) say that the reader takes the
// entry's name and reads the key. A load refuses a file that fails, so
// that a one-line or misspelled file can no longer empty the registry or
// switch a setting off. It also finds each entry in use that lacks a key
// its reader needs to work (core/settings/entry_needs.h), which a load
// refuses as well: such an entry would write nothing.
#pragma once

#include "console-plugins/conf/conf_file.h"
#include "core/settings/entry_keys.h"
#include "core/settings/entry_needs.h"

#include <vtux/xmlnode.h>

#include <span>
#include <string>
#include <vector>

// What a file tree lacks and what it holds that nobody reads.
struct conf_tree_problems {
    // The topmost unknown keys ("/VTUX/..."), in the file's order; the keys
    // below one are not listed again.
    std::vector<std::string> unknown;
    // The first key (in the default file's order) that a daemon needs and
    // the file lacks, and the programs that need it; empty when none.
    std::string missing;
    std::string missing_by;
    // The entries in use that lack what a key of theirs must hold.
    std::vector<vt::entry_fault> lacking;
};

// The pruned file tree (its top-level entries the keys below "/VTUX") as
// the check of entries reads a tree.
class conf_tree_view final : public vt::settings_view {
public:
    explicit conf_tree_view(const conf_list &tree) : tree_(tree) {}
    held value(const std::string &path, std::string *value) const override;
    bool children(const std::string &path, std::vector<std::string> *names) const override;

private:
    const conf_list &tree_;
};

// Checks the pruned file tree against `defaults`, the "/VTUX" key of the
// shipped default file with its marks, the pruned registry tree (the keys
// below "/VTUX") and `lists`, the keys whose sub-keys are entries. Names
// match as the registry matches them; keys in the branches a load never
// touches (conf_skip_names) are not asked for.
conf_tree_problems conf_check_tree(const conf_list &file, const xmlnode *defaults, const conf_list &registry,
                                   std::span<const vt::entry_list> lists = vt::kEntryLists);
