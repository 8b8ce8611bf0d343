// Whether a file tree is a whole settings tree, judged against the default
// settings file as shipped: every key its marks say a daemon needs is
// present, and every key is one that a program of the suite reads (the
// default file holds it or marks a key above it "any sub-keys") or that the
// registry holds already. A load refuses a file that fails, so that a
// one-line or misspelled file can no longer empty the registry.
#pragma once

#include "console-plugins/conf/conf_file.h"

#include <vtux/xmlnode.h>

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
};

// Checks the pruned file tree against `defaults`, the "/VTUX" key of the
// shipped default file with its marks, and the pruned registry tree (the
// keys below "/VTUX"). Names match as the registry matches them; keys in
// the branches a load never touches (conf_skip_names) are not asked for.
conf_tree_problems conf_check_tree(const conf_list &file, const xmlnode *defaults, const conf_list &registry);
