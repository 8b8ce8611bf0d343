// Stand-in engine: it reads the scanned file and reports what it finds
// through the callback, then carries out the answered actions.
//
// What it detects:
//   - the standard 68-byte anti-virus test string: a virus that cannot be
//     disinfected, only deleted;
//   - "VTCORE-TEST-RISKWARE": riskware named "Application.VtcoreTest",
//     disinfected by overwriting the marker;
//   - "VTCORE-TEST-SUSPECT": a suspected object (status 0x40);
//   - "VTCORE-TEST-PASSWORD": a password-protected object (flag 0x4).
// A file whose first line is "VTCORE-CONTAINER" (optionally followed by
// " locked") is an archive: each further line "<depth> <name> <kind>" is a
// member (kind eicar, riskware, suspect, password or clean), reported only
// when archives are to be scanned and only down to the depth limit.
// Deleting or disinfecting members rewrites the container; a locked one
// cannot be rewritten and is reported as such.
//
// Behaviour a test can ask for, through "vtcore.ctl" in the plug-in
// directory (one word per line): "fail-init", "fail-instance", "fail-scan",
// "no-ask" (events without the request for an action), "delay-ms <n>"
// (each scan takes that long), "version <text>" (read at initialisation).
#include <vtux/vtcore.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Assembled at run time so that this source file is not itself detected.
std::string test_virus_string()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    s += "EICAR-STANDARD-ANTIVIRUS-";
    s += "TEST-FILE!$H+H*";
    return s;
}

enum class kind { clean, eicar, riskware, suspect, password };

struct signature {
    kind what;
    std::string marker;
    const char *threat;
};

struct control {
    bool fail_init = false;
    bool fail_instance = false;
    bool fail_scan = false;
    bool no_ask = false;
    long delay_ms = 0;
    std::string version = "1.0.0";
};

struct instance {
    core_callback callback = nullptr;
    void *context = nullptr;
    uint32_t depth_limit = 0;
    bool archives = false;
    bool packed = false;
    bool mail = false;
};

std::mutex g_mutex;
std::string g_plugin_dir;
std::string g_version_text;
const char *g_version_pointer = nullptr;
std::atomic<bool> g_initialised{false};
std::vector<signature> g_signatures;
uint32_t g_signature_count = 0;

control read_control()
{
    control c;
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        dir = g_plugin_dir;
    }
    std::ifstream in(dir + "/vtcore.ctl");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "fail-init")
            c.fail_init = true;
        else if (word == "fail-instance")
            c.fail_instance = true;
        else if (word == "fail-scan")
            c.fail_scan = true;
        else if (word == "no-ask")
            c.no_ask = true;
        else if (word == "delay-ms")
            words >> c.delay_ms;
        else if (word == "version")
            words >> c.version;
    }
    return c;
}

const signature *signature_of(kind k)
{
    for (const signature &s : g_signatures)
        if (s.what == k)
            return &s;
    return nullptr;
}

kind kind_named(const std::string &name)
{
    if (name == "eicar")
        return kind::eicar;
    if (name == "riskware")
        return kind::riskware;
    if (name == "suspect")
        return kind::suspect;
    if (name == "password")
        return kind::password;
    return kind::clean;
}

// One detected object during a scan.
struct finding {
    kind what = kind::clean;
    uint32_t depth = 0;
    std::string name;
    off_t offset = -1;       // of the marker, for an object at depth 0
    size_t member_line = 0;  // for a member
    bool removed = false;    // deleted (member line dropped / file removed)
    bool cleaned = false;    // disinfected
};

class scan {
public:
    scan(instance *in, const char *path, bool ask) : in_(in), path_(path), ask_(ask) {}

    int run()
    {
        std::vector<finding> found;
        if (!collect(found))
            return 2;
        if (container_) {
            // The archive itself first, so that a later report about it can
            // be tied to the members found inside.
            report(CORE_EVENT_OBJECT, path_, 0, CORE_STATUS_OK, 0, "");
        }
        bool changed = false;
        for (finding &f : found) {
            if (!act(f))
                return 0; // stopped by the callback
            changed = changed || f.removed || f.cleaned;
        }
        if (container_ && changed) {
            if (locked_ || !rewrite_container(found))
                report(CORE_EVENT_OBJECT, path_, 0, CORE_STATUS_UPDATE_FAILED, 0, "");
        }
        return 0;
    }

private:
    bool collect(std::vector<finding> &found)
    {
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        std::string head(17, '\0');
        ssize_t n = pread(fd, head.data(), head.size(), 0);
        if (n >= 16 && head.compare(0, 16, "VTCORE-CONTAINER") == 0) {
            close(fd);
            return collect_members(found);
        }
        // Markers anywhere in the file, read in pieces that overlap by the
        // longest marker so that none is missed at a piece boundary.
        size_t longest = 0;
        for (const signature &s : g_signatures)
            longest = s.marker.size() > longest ? s.marker.size() : longest;
        std::vector<char> buffer(1 << 16);
        std::vector<off_t> seen(g_signatures.size(), -1);
        off_t base = 0;
        size_t kept = 0;
        for (;;) {
            ssize_t got = read(fd, buffer.data() + kept, buffer.size() - kept);
            if (got < 0) {
                close(fd);
                return false;
            }
            size_t have = kept + static_cast<size_t>(got);
            for (size_t i = 0; i < g_signatures.size(); i++) {
                if (seen[i] >= 0)
                    continue;
                const std::string &m = g_signatures[i].marker;
                const void *hit = memmem(buffer.data(), have, m.data(), m.size());
                if (hit != nullptr)
                    seen[i] = base + (static_cast<const char *>(hit) - buffer.data());
            }
            if (got == 0)
                break;
            kept = have < longest ? have : longest - 1;
            base += static_cast<off_t>(have - kept);
            memmove(buffer.data(), buffer.data() + have - kept, kept);
        }
        close(fd);
        for (size_t i = 0; i < g_signatures.size(); i++)
            if (seen[i] >= 0) {
                finding f;
                f.what = g_signatures[i].what;
                f.name = path_;
                f.offset = seen[i];
                found.push_back(f);
            }
        return true;
    }

    bool collect_members(std::vector<finding> &found)
    {
        std::ifstream in(path_);
        if (!in)
            return false;
        container_ = true;
        std::string line;
        std::getline(in, line);
        locked_ = line.find("locked") != std::string::npos;
        lines_.push_back(line);
        while (std::getline(in, line)) {
            lines_.push_back(line);
            std::istringstream words(line);
            finding f;
            std::string name, what;
            if (!(words >> f.depth >> name >> what) || f.depth == 0)
                continue;
            f.what = kind_named(what);
            f.name = path_ + "=>" + name;
            f.member_line = lines_.size() - 1;
            if (in_->archives && f.depth <= in_->depth_limit && f.what != kind::clean)
                found.push_back(f);
        }
        return true;
    }

    bool rewrite_container(const std::vector<finding> &found)
    {
        std::vector<std::string> out = lines_;
        for (const finding &f : found) {
            if (f.removed)
                out[f.member_line].clear();
            else if (f.cleaned)
                out[f.member_line] = std::to_string(f.depth) + " " + f.name.substr(path_.size() + 2) + " clean";
        }
        std::string text;
        for (const std::string &l : out)
            if (!l.empty())
                text += l + "\n";
        // Rewritten in place, through the name the engine was given: the scan
        // daemon names the object by its descriptor ("/proc/self/fd/N"),
        // beside which no file can be made.
        int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
        close(fd);
        return ok;
    }

    uint32_t report(uint32_t event, const std::string &name, uint32_t depth, uint32_t status, uint32_t flags,
                    const char *threat)
    {
        if (in_->callback == nullptr)
            return CORE_ANSWER_NONE;
        core_object_info info{};
        info.size = sizeof info;
        info.object_name = name.c_str();
        info.sub_name = name.c_str() + (name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        info.flags = flags;
        info.status = status;
        info.threat_name = threat;
        info.depth = depth;
        info.context = in_->context;
        return in_->callback(event, &info);
    }

    uint32_t ask_event() const { return CORE_EVENT_OBJECT | (ask_ ? CORE_EVENT_ASK_ACTION : 0u); }

    bool remove(finding &f)
    {
        if (f.depth == 0 && unlink(path_.c_str()) != 0)
            return false;
        f.removed = true;
        return true;
    }

    bool disinfect(finding &f)
    {
        if (f.what != kind::riskware)
            return false;
        if (f.depth == 0) {
            int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            static const char kCleaned[] = "VTCORE-TEST-CLEANED-";
            bool ok = pwrite(fd, kCleaned, sizeof kCleaned - 1, f.offset) == sizeof kCleaned - 1;
            close(fd);
            if (!ok)
                return false;
        }
        f.cleaned = true;
        return true;
    }

    // Reports a detection and carries out the answers. False: stop.
    bool act(finding &f)
    {
        const signature *sig = signature_of(f.what);
        uint32_t status = f.what == kind::suspect ? CORE_STATUS_SUSPECTED : CORE_STATUS_INFECTED;
        uint32_t flags = 0;
        if (f.what == kind::password) {
            status = CORE_STATUS_CLEAN;
            flags = CORE_FLAG_PASSWORD;
        }
        uint32_t answer = report(ask_event(), f.name, f.depth, status, flags, sig->threat);
        if (answer == CORE_ANSWER_STOP)
            return false;
        if (answer == CORE_ANSWER_DISINFECT) {
            if (disinfect(f)) {
                report(CORE_EVENT_OBJECT, f.name, f.depth, CORE_STATUS_DISINFECTED, flags, sig->threat);
                return true;
            }
            status |= CORE_STATUS_DISINFECT_FAILED;
            answer = report(ask_event(), f.name, f.depth, status, flags, sig->threat);
            if (answer == CORE_ANSWER_STOP)
                return false;
        }
        if (answer == CORE_ANSWER_DELETE) {
            if (remove(f))
                report(CORE_EVENT_OBJECT, f.name, f.depth, CORE_STATUS_DELETED, flags, sig->threat);
            else
                report(CORE_EVENT_OBJECT, f.name, f.depth, status | CORE_STATUS_DELETE_FAILED, flags, sig->threat);
        }
        return true;
    }

    instance *in_;
    std::string path_;
    bool ask_;
    bool container_ = false;
    bool locked_ = false;
    std::vector<std::string> lines_;
};

void sleep_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

} // namespace

extern "C" {

int CoreInitEx(core_init_record *record)
{
    if (record == nullptr || record->size != CORE_INIT_RECORD_SIZE || record->plugin_dir == nullptr)
        return 1;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_plugin_dir = record->plugin_dir;
    }
    control c = read_control();
    if (c.fail_init)
        return 1;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_signatures = {
        {kind::eicar, test_virus_string(), "EICAR-Test-File"},
        {kind::riskware, "VTCORE-TEST-RISKWARE", "Application.VtcoreTest"},
        {kind::suspect, "VTCORE-TEST-SUSPECT", "Heuristic.VtcoreTest"},
        {kind::password, "VTCORE-TEST-PASSWORD", "Encrypted"},
    };
    g_signature_count = static_cast<uint32_t>(g_signatures.size());
    g_version_text = c.version;
    g_version_pointer = g_version_text.c_str();
    g_initialised = true;
    return 0;
}

int CoreUninit(void)
{
    g_initialised = false;
    return 0;
}

core_handle CoreNewInstance(void)
{
    if (!g_initialised || read_control().fail_instance)
        return 0;
    return reinterpret_cast<core_handle>(new (std::nothrow) instance);
}

int CoreDeleteInstance(core_handle handle)
{
    delete reinterpret_cast<instance *>(handle);
    return 0;
}

int CoreGet(core_handle handle, int option, void *value1, void *)
{
    if (handle == 0 || value1 == nullptr)
        return 1;
    switch (option) {
    case CORE_GET_SIGNATURE_COUNT:
        *static_cast<uint32_t *>(value1) = g_signature_count;
        return 0;
    case CORE_GET_VERSION_TEXT:
        *static_cast<const char ***>(value1) = &g_version_pointer;
        return 0;
    default:
        return 1;
    }
}

int CoreSet(core_handle handle, int option, uintptr_t value1, uintptr_t value2)
{
    auto *in = reinterpret_cast<instance *>(handle);
    if (in == nullptr)
        return 1;
    switch (option) {
    case CORE_SET_RESET:
        return 0;
    case CORE_SET_CALLBACK:
        in->callback = reinterpret_cast<core_callback>(value1);
        return 0;
    case CORE_SET_CONTEXT:
        in->context = reinterpret_cast<void *>(value1);
        return 0;
    case CORE_SET_DEPTH_1:
    case CORE_SET_DEPTH_2:
        in->depth_limit = static_cast<uint32_t>(value1);
        return 0;
    case CORE_SET_ARCHIVES:
        in->archives = value1 != 0;
        return 0;
    case CORE_SET_PACKED:
        in->packed = value1 != 0;
        return 0;
    case CORE_SET_MAIL:
        in->mail = value1 != 0;
        return 0;
    case CORE_SET_SCAN: {
        const char *path = reinterpret_cast<const char *>(value2);
        if (value1 != 1 || path == nullptr)
            return 3;
        control c = read_control();
        if (c.delay_ms > 0)
            sleep_ms(c.delay_ms);
        if (c.fail_scan)
            return 7;
        return scan(in, path, !c.no_ask).run();
    }
    default:
        return 1;
    }
}

} // extern "C"
