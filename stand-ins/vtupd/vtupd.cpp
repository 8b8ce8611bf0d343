// Stand-in for the outside patching tool: it does what the control file
// "vtupd.ctl" beside the program says, so that tests can script every kind
// of output and ending, and it records its arguments in "vtupd.args" (one
// a line).
//
// Control lines, done in order:
//   write <text>      writes the text; \n, \r, \t and \\ are decoded
//   pause <ms>        waits
//   repeat <n> <c>    writes the character c n times
//   exit <status>     ends with the status
//   kill              ends by SIGKILL
// Without a control file the tool writes nothing and exits with 0.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string beside_program(const char *name)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + name;
}

std::string decode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

void write_out(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char **argv)
{
    {
        std::ofstream args(beside_program("vtupd.args"), std::ios::trunc);
        for (int i = 1; i < argc; ++i)
            args << argv[i] << "\n";
    }
    std::ifstream control(beside_program("vtupd.ctl"));
    std::string line;
    while (std::getline(control, line)) {
        std::string word = line.substr(0, line.find(' '));
        std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
        if (word == "write") {
            write_out(decode(rest));
        } else if (word == "pause") {
            long ms = atol(rest.c_str());
            struct timespec t {ms / 1000, (ms % 1000) * 1000000L};
            nanosleep(&t, nullptr);
        } else if (word == "repeat") {
            size_t count = strtoul(rest.c_str(), nullptr, 10);
            char c = rest.empty() ? 'x' : rest.back();
            write_out(std::string(count, c));
        } else if (word == "exit") {
            return atoi(rest.c_str());
        } else if (word == "kill") {
            raise(SIGKILL);
        }
    }
    return 0;
}
