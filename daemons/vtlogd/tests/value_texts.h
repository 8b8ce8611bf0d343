// The table of interval and size texts (value_texts.txt beside this file)
// that the logger daemon's tests and the console's logger plug-in tests
// share, so that both sides are checked against the same texts.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ValueText {
    std::string kind;    // "interval" or "size"
    std::string text;
    std::string daemon;  // the value the daemon reads, or "-"
    bool console = false; // the console accepts the text
};

// The rows of the table file; empty when it cannot be read.
inline std::vector<ValueText> load_value_texts(const std::string &path)
{
    std::vector<ValueText> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ValueText row;
        std::string console;
        if (line.empty() || line[0] == '#' || !(fields >> row.kind >> row.text >> row.daemon >> console))
            continue;
        row.console = console == "ok";
        rows.push_back(row);
    }
    return rows;
}
