// XML escaping, platform and language names, terminal attributes and
// log-message ids. (vtget_install_path, declared in util.h, is defined in
// core/version: the directory is named after the core record's company.)
#include <vtux/gettext.h>
#include <vtux/util.h>

#include "core/text/escape.h"
#include "core/text/lang.h"

#include <pthread.h>
#include <sys/time.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The reference that stands for `ch` in an escaped text, or null.
const char *xml_replacement(char ch)
{
    // The cast keeps bytes above 0x7f from arriving as negative numbers.
    return vt::xml_reference(static_cast<unsigned char>(ch), vt::kXmlAllQuotes);
}

// True for an empty text as well, so a caller that needs at least one letter has to check for that
// itself.
bool all_letters(const std::string &text)
{
    for (char ch : text) {
        if (!std::isalpha(static_cast<unsigned char>(ch)))
            return false;
    }
    return true;
}

// Guards the counter and the time of the last id, which log_id_generate reads and updates as one
// step.
pthread_mutex_t log_id_mutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t log_id_counter;
// No clock reading is at or below -1 here, so the first id is not taken for a repeat.
long log_id_last_sec = -1;
long log_id_last_usec = -1;

// Holds the text that vtget_lang returns; each call overwrites it.
char lang_buffer[32];

} // namespace

namespace vt {

// Reduces a locale name to "language" or "language_COUNTRY", fixing the case of both:
// "DE_de.UTF-8" gives "de_DE" and "es_419" gives "es", as a country that is not all letters is
// dropped. Anything without a usable language becomes "en".
std::string lang_from_locale(const char *locale)
{
    if (locale == nullptr || *locale == '\0')
        return "en";
    std::string name(locale);
    size_t cut = name.find('.');
    if (cut == std::string::npos)
        cut = name.find('@');
    if (cut != std::string::npos)
        name.resize(cut);
    std::string language = name, country;
    size_t underscore = name.find('_');
    if (underscore != std::string::npos) {
        language = name.substr(0, underscore);
        country = name.substr(underscore + 1);
    }
    if (!all_letters(language))
        return "en";
    for (char &ch : language)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string result = language;
    if (!country.empty() && all_letters(country)) {
        for (char &ch : country)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        result += "_" + country;
    }
    // "C.UTF-8" arrives here as "c" once its ending is cut and its case lowered, and so counts as
    // English.
    if (result.empty() || strcasecmp(result.c_str(), "C") == 0 || strcasecmp(result.c_str(), "POSIX") == 0)
        return "en";
    return result.substr(0, sizeof lang_buffer - 1);
}

// Builds one escape sequence from the values that are not -1: (1, 1, -1) gives "\033[1;31m", and
// three times -1 gives "\033[m".
std::string text_attr_sequence(int attribute, int foreground, int background)
{
    std::string sequence = "\033[";
    bool first = true;
    auto add = [&](int value) {
        if (!first)
            sequence += ';';
        char number[16];
        std::snprintf(number, sizeof number, "%d", value);
        sequence += number;
        first = false;
    };
    if (attribute != -1)
        add(attribute);
    if (foreground != -1)
        add(30 + foreground);
    if (background != -1)
        add(40 + background);
    sequence += 'm';
    return sequence;
}

} // namespace vt

extern "C" {

size_t vtescape_xml(const char *source, char *destination, size_t size)
{
    if (source == nullptr) {
        if (destination != nullptr && size > 0)
            destination[0] = '\0';
        return 1;
    }
    if (destination == nullptr) {
        size_t count = 0;
        for (const char *p = source; *p != '\0'; p++) {
            const char *replacement = xml_replacement(*p);
            if (replacement == nullptr) {
                count++;
                continue;
            }
            for (const char *r = replacement; *r != '\0' && count < size; r++)
                count++;
        }
        return count + 1;
    }
    size_t used = 0;
    for (const char *p = source; *p != '\0'; p++) {
        const char *replacement = xml_replacement(*p);
        // Gives an unreplaced character the form of a text, so one loop with one bounds check
        // copies both kinds.
        char single[2] = {*p, '\0'};
        for (const char *r = replacement != nullptr ? replacement : single; *r != '\0'; r++) {
            // The terminator always gets its place: a result that does not
            // fit is cut one character early rather than left unterminated.
            if (used + 1 >= size) {
                if (size > 0)
                    destination[size - 1] = '\0';
                return size;
            }
            destination[used++] = *r;
        }
    }
    destination[used] = '\0';
    return used + 1;
}

const char *vtget_os(void)
{
    return "Linux";
}

const char *vtget_platform(void)
{
    return "linux-gcc3x";
}

const char *vtget_arch(void)
{
    return "i586";
}

const char *vtget_lang(void)
{
    // With a null locale setlocale only reports the current setting. A program that never set one
    // is in the "C" locale and gets "en".
    std::string lang = vt::lang_from_locale(std::setlocale(LC_MESSAGES, nullptr));
    std::snprintf(lang_buffer, sizeof lang_buffer, "%s", lang.c_str());
    return lang_buffer;
}

int set_text_attr(int attribute, int foreground, int background)
{
    std::string sequence = vt::text_attr_sequence(attribute, foreground, background);
    return std::printf("%s", sequence.c_str());
}

// Belongs before the first log_id_generate and before other threads make ids, as it writes the
// counter without the lock and sets up the mutex anew.
void log_id_init(void)
{
    timeval now;
    gettimeofday(&now, nullptr);
    std::srand(static_cast<unsigned>(now.tv_usec));
    log_id_counter = static_cast<uint32_t>(std::rand());
    pthread_mutex_init(&log_id_mutex, nullptr);
}

uint64_t log_id_generate(void)
{
    timeval now;
    pthread_mutex_lock(&log_id_mutex);
    gettimeofday(&now, nullptr);
    // Two ids made in the same microsecond differ through the counter.
    if (now.tv_sec <= log_id_last_sec && now.tv_usec <= log_id_last_usec)
        log_id_counter++;
    log_id_last_sec = now.tv_sec;
    log_id_last_usec = now.tv_usec;
    // Microseconds stay below 1000000 and so fit the low 20 bits (1048576 values); the counter's
    // low 12 bits fill the rest. Counter 3 at 500000 gives 3145728 + 500000 = 3645728. The seconds
    // become the upper half of the id.
    uint32_t low = (log_id_counter << 20) + static_cast<uint32_t>(now.tv_usec);
    pthread_mutex_unlock(&log_id_mutex);
    return uint64_t(static_cast<uint32_t>(now.tv_sec)) << 32 | low;
}

} // extern "C"
