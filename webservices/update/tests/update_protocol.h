// The two update protocols as a test sees them, so that one test table can
// run over both: option numbers, the location request, where the test server
// publishes a location's files, and the result codes.
#pragma once

#include <vt_test/update_server.h>
#include <vtux/wslib.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace upd_test {

inline bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// What the update callback saw, and how it answers stalls and HTTP 202.
struct Events {
    std::vector<int> kinds;
    std::vector<std::string> downloads; // paths of event 6
    std::vector<std::string> whole;     // paths of event 7 with every byte received
    int held_id = 0;                    // the installed id event 17 gave
    int stall_answer = 0;
    std::vector<int> answers_202;       // consumed in order; then 1
    int count(int kind) const { return static_cast<int>(std::count(kinds.begin(), kinds.end(), kind)); }
};

// The update callback of the tests; its argument is an Events.
inline int on_event(void *arg, int kind, void *info, void *extra)
{
    auto *e = static_cast<Events *>(arg);
    e->kinds.push_back(kind);
    auto *file = static_cast<WSUpdateEventInfo *>(info);
    if (kind == WSUPD_EV_FileDownload)
        e->downloads.push_back(file->m_szPath);
    if (kind == WSUPD_EV_Progress && file->m_uReceived == file->m_uSize)
        e->whole.push_back(file->m_szPath);
    if (kind == WSUPD_EV_OlderIndex)
        e->held_id = static_cast<int>(reinterpret_cast<intptr_t>(extra));
    if (kind == WSUPD_EV_Stalled)
        return e->stall_answer;
    if (kind == WSUPD_EV_Http202) {
        if (e->answers_202.empty())
            return 1;
        int a = e->answers_202.front();
        e->answers_202.erase(e->answers_202.begin());
        return a;
    }
    return 0;
}

struct Protocol {
    int version; // 1 or 2
    int service;
    WSLibRet index, signature, md5, no_files, install;
    int skip_install;
    const char *install_list; // file name in the cache folder
    WSLibRet older;           // the signed index is older than the installed one

    // The option of this protocol that stands for a protocol-1 option.
    unsigned option(unsigned v1) const
    {
        if (version == 1)
            return v1;
        // Protocol 2 has no counterpart of 606 and 607: from 608 on its
        // numbers are two lower.
        return v1 <= WSUPD_OPT_VersionsId ? v1 + 200 : v1 + 198;
    }
};

inline const Protocol kProtocol1{1,
                                 WSLIB_SRV_UpdateV1,
                                 WSLIB_EUPD_INDEX,
                                 WSLIB_EUPD_SIGNATURE,
                                 WSLIB_EUPD_MD5,
                                 WSLIB_EUPD_NOFILES,
                                 WSLIB_EUPD_INSTALL,
                                 WSLIB_EUPD_NOTINSTALLED,
                                 "VTUpdateV1.xml",
                                 WSLIB_EUPD_OLDER};
inline const Protocol kProtocol2{2,
                                 WSLIB_SRV_UpdateV2,
                                 WSLIB_EUPD2_INDEX,
                                 WSLIB_EUPD2_SIGNATURE,
                                 WSLIB_EUPD2_MD5,
                                 WSLIB_EUPD2_NOFILES,
                                 WSLIB_EUPD2_INSTALL,
                                 WSLIB_EUPD2_NOTINSTALLED,
                                 "VTUpdateV2.xml",
                                 WSLIB_EUPD2_OLDER};

// How a test's parameter is shown, and its test name suffix: "V1", "V2".
inline void PrintTo(const Protocol *p, std::ostream *os)
{
    *os << "V" << p->version;
}
inline std::string protocol_name(const ::testing::TestParamInfo<const Protocol *> &info)
{
    return "V" + std::to_string(info.param->version);
}

// One location of a test: a remote name (protocol 1) or a location id
// (protocol 2) with its local folder. Protocol 2 installs component 1 into
// the local folder and component 2 into the second folder, which protocol 1
// uses for "system/" files.
struct Location {
    const Protocol *p;
    std::string name; // remote name, or location id
    std::string dir;
    std::string second_dir;

    // Adds the location to a library handle; the option's result.
    int add(void *h) const
    {
        if (p->version == 1) {
            WSUpdateLocation loc{20, name.c_str(), dir.c_str(), nullptr, 1};
            return WSLibSetOption(h, WSUPD_OPT_Location, &loc);
        }
        WSUpdateV2Location loc{};
        loc.m_szId = name.c_str();
        loc.m_szLocal = dir.c_str();
        loc.m_aszComponents[0] = dir.c_str();
        loc.m_aszComponents[1] = second_dir.empty() ? nullptr : second_dir.c_str();
        loc.m_uFlag = 1;
        return WSLibSetOption(h, WSUPD2_OPT_Location, &loc);
    }
    // The remote name that keys the location's local files.
    std::string remote() const { return p->version == 1 ? name : vt_test::UpdateServer::v2_name(name); }
    std::string key() const { return vt_test::update_md5(remote()); }

    // Paths on the test server.
    std::string versions_id() const { return remote() + "/versions.id"; }
    std::string numbered(int id, const char *v1_name, const char *v2_stem, const char *v2_suffix) const
    {
        if (p->version == 1)
            return (id ? name + "_" + std::to_string(id) : name) + "/" + v1_name;
        return remote() + "/" + v2_stem + (id ? "_" + std::to_string(id) : std::string()) + v2_suffix;
    }
    std::string versions_sig(int id) const { return numbered(id, "versions.sig", "versions", ".sig"); }
    std::string versions_list(int id) const { return numbered(id, "versions.dat", "versions", ".gzip"); }
    std::string patch_list(int id) const { return numbered(id, "patches.dat.gz", "patches", ".gzip"); }
    std::string file(const vt_test::UpdateFile &f, int id) const
    {
        return p->version == 1 ? vt_test::UpdateServer::v1_file_path(name, f, id)
                               : vt_test::UpdateServer::repository_path(f);
    }
    // A file's path as this protocol lists it: "system/" files of protocol 1
    // are component 2 of protocol 2.
    vt_test::UpdateFile listed(vt_test::UpdateFile f) const
    {
        if (p->version == 2 && f.path.rfind("system/", 0) == 0) {
            f.path = f.path.substr(7);
            f.component = 2;
        }
        return f;
    }
    void publish(vt_test::UpdateServer &srv, const std::vector<vt_test::UpdateFile> &files, int id,
                 const std::vector<vt_test::UpdatePatch> &patches = {}) const
    {
        std::vector<vt_test::UpdateFile> out;
        for (const auto &f : files)
            out.push_back(listed(f));
        if (p->version == 1)
            srv.publish(name, out, id, patches);
        else
            srv.publish_v2(name, out, id, patches);
    }
    // The versions list as published (uncompressed), and its replacement.
    std::string list_text(const vt_test::UpdateServer &srv, int id) const
    {
        std::string body = srv.content(versions_list(id)).value_or("");
        return p->version == 1 ? body : vt_test::gunzip_bytes(body);
    }
    void set_list_text(vt_test::UpdateServer &srv, int id, const std::string &text) const
    {
        srv.set_content(versions_list(id), p->version == 1 ? text : vt_test::gzip_bytes(text));
    }
};

} // namespace upd_test
