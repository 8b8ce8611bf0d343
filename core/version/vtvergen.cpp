// vtvergen: writes the version section of one deliverable to a file, which
// the build then puts into the linked file as its "vantrel.ver" section.
//
//   vtvergen --output FILE --company C --product P --version MAJOR.MINOR.REVISION
//            [--build N] [--release N] [--machine M] [--date D]
//            [--textdomain D] [--localedir DIR]
#include "core/version/section_format.h"
#include "core/text/parse_number.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Collects the command line's name and value pairs in a map, fills a zeroed record from them and
// writes the sealed section to the output. Every failure goes through usage, which gives one line
// on standard error and status 2. The output is opened only after the options are checked and the
// section is sealed, so a bad option leaves an existing output file as it was.
int usage(const char *message)
{
    std::fprintf(stderr, "vtvergen: %s\n", message);
    return 2;
}

// The limits must lie within int, as the parsed long is narrowed by a cast.
bool parse_int(const std::string &text, long min, long max, int &out)
{
    long value = 0;
    if (!vt::parse_number(text, min, max, &value, vt::kCNumber))
        return false;
    out = static_cast<int>(value);
    return true;
}

// A text as long as the field is refused so that a terminating zero remains: 8 bytes take at most
// 7 characters.
bool copy_text(char *field, size_t size, const std::string &text)
{
    if (text.size() >= size)
        return false;
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::map<std::string, std::string> args;
    // With argc 4 the loop takes arguments 1 and 2 and stops; the even count is reported below. A
    // repeated option keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0)
            return usage("options come in pairs: --name value");
        args[argv[i] + 2] = argv[i + 1];
    }
    if (argc % 2 == 0)
        return usage("missing value for the last option");
    for (const char *required : {"output", "company", "product", "version"}) {
        if (args.count(required) == 0)
            return usage((std::string("missing --") + required).c_str());
    }

    version_info record{};
    int build = 0, release = 0;
    int parts[3] = {0, 0, 0};
    // One number is enough: "3" gives 3.0.0, as parts not read keep their zeros.
    if (std::sscanf(args["version"].c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]) < 1)
        return usage("bad --version");
    if ((args.count("build") && !parse_int(args["build"], 0, 0x7FFFFFFF, build)) ||
        (args.count("release") && !parse_int(args["release"], -0x7FFFFFFF, 0x7FFFFFFF, release)))
        return usage("bad --build or --release");
    record.major = parts[0];
    record.minor = parts[1];
    record.revision = parts[2];
    record.build = static_cast<uint32_t>(build);
    record.release = release;
    // Looking up an option that was not given yields an empty text, which leaves its field all
    // zeros.
    if (!copy_text(record.company, sizeof record.company, args["company"]) ||
        !copy_text(record.name, sizeof record.name, args["product"]) ||
        !copy_text(record.machine, sizeof record.machine, args["machine"]) ||
        !copy_text(record.date, sizeof record.date, args["date"]) ||
        !copy_text(record.textdomain, sizeof record.textdomain, args["textdomain"]))
        return usage("a text does not fit its field");
    std::string locale_dir = args.count("localedir") ? args["localedir"] : "";
    if (locale_dir.empty())
        locale_dir = vt::version_section::kDefaultLocaleDir;
    if (locale_dir.size() >= vt::version_section::kLocaleDirSize)
        return usage("--localedir too long");

    unsigned char section[vt::version_section::kSectionSize];
    if (!vt::version_section::seal(record, locale_dir, section))
        return usage("cannot set up the cipher");
    std::FILE *out = std::fopen(args["output"].c_str(), "wb");
    if (out == nullptr)
        return usage("cannot create the output file");
    bool ok = std::fwrite(section, 1, sizeof section, out) == sizeof section;
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered bytes may only be written then.
    ok = std::fclose(out) == 0 && ok;
    if (!ok)
        return usage("cannot write the output file");
    return 0;
}
