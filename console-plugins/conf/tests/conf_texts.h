// Texts the settings-file tests share: the header of a fresh file, and
// files nested to a given depth.
#pragma once

#include <string>

// The header of a fresh file for the default path `path`, byte for byte.
inline std::string conf_header(const std::string &path)
{
    return "# This file was generated using the command:\n"
           "# \t# ./vtsafe conf save " + path + "\n"
           "# \n"
           "# Any changes should be applied using the following command:\n"
           "# \t# ./vtsafe conf load " + path + "\n"
           "# \n"
           "# NOTE:\n"
           "# \t1. when saving, if the destination file exists, it will be merged into the new dump;\n"
           "# \t2. some settings have been intentionally left uncommented, because\n"
           "# \t   they are not meant to be altered by the user;\n"
           "# \t3. not all settings have been dumped from the Registry Daemon's\n"
           "# \t   database because some of them contain volatile data.\n"
           "# \n"
           "# \n"
           "# Please see the vtsafe(8) man page and the administrator's guide\n"
           "# for more information on vtsafe and configuration files.\n"
           "# \n"
           "\n\n";
}

// `depth` blocks each holding the next, all named "k".
inline std::string conf_nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "k = {\n";
    for (int i = 0; i < depth; ++i)
        text += "}\n";
    return text;
}
