/*
 * Fills an MgmtScript from a folder: replies.conf sets the result numbers, product list and fault,
 * while policy.xml and the product-*.xml files become ready response objects. All of these files
 * are optional, and what is absent keeps the defaults of MgmtScript. The XML files hold a bare
 * response document without an envelope and go through the same DriveBody decoder as wire
 * messages. The first bad line or document ends the load with false and a text in error, and
 * script may then be partly filled.
 */
#include <vt_test/mgmt_server.h>

#include "stand-ins/mgmtserver/mgmt_wire.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace vt_test {

using namespace mgmt_wire;

bool LoadMgmtScript(const std::string &dir, MgmtScript &script, std::string &error)
{
    // Starting from a fresh value keeps products and responses of an earlier load from mixing with
    // this one.
    script = MgmtScript{};
    script.files_dir = dir;
    std::ifstream conf(dir + "/replies.conf");
    std::string line;
    static const std::map<std::string, MgmtFault> faults = {
        {"none", MgmtFault::None},           {"refuse", MgmtFault::Refuse},
        {"stall", MgmtFault::Stall},         {"close_after", MgmtFault::CloseAfter},
        {"close_while_receiving", MgmtFault::CloseWhileReceiving},
        {"wrong_reply_id", MgmtFault::WrongReplyId}, {"http_status", MgmtFault::HttpStatus},
        {"bad_record", MgmtFault::BadRecord}, {"huge_length", MgmtFault::HugeLength}};
    // A missing replies.conf simply yields no lines.
    while (std::getline(conf, line)) {
        size_t space = line.find(' ');
        if (line.empty() || line[0] == '#')
            continue;
        std::string key = line.substr(0, space);
        // A line without a space is all key with an empty value. For a number key that makes stoi
        // throw, so it is reported as a bad value.
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        try {
            if (key == "auth_result")
                script.auth_result = std::stoi(value);
            else if (key == "identify_result")
                script.identify_result = std::stoi(value);
            else if (key == "rights_result")
                script.rights_result = std::stoi(value);
            else if (key == "rights")
                script.rights = std::stoi(value);
            else if (key == "product")
                script.products.push_back(Widen(value));
            else if (key == "events_operrcode")
                script.events_operrcode = std::stoi(value);
            else if (key == "events_errorcode")
                script.events_errorcode = std::stoi(value);
            else if (key == "fault" && faults.count(value) != 0)
                script.fault = faults.at(value);
            else if (key == "fault_bytes")
                script.fault_bytes = std::stoul(value);
            else if (key == "fault_at")
                script.fault_at = std::stoi(value);
            else {
                // An unknown fault name also ends here, because the fault branch is taken only for
                // names in the table.
                error = "replies.conf: unknown line \"" + line + "\"";
                return false;
            }
        } catch (const std::exception &) {
            error = "replies.conf: bad value in \"" + line + "\"";
            return false;
        }
    }
    // An unreadable file gives empty text, which expat rejects for having no root element, so it
    // is reported as not parsing.
    auto read_document = [&](const std::string &path, msgsys::CObject &body) {
        std::ifstream in(path, std::ios::binary);
        std::string xml((std::istreambuf_iterator<char>(in)), {});
        if (!DriveBody(xml, &body, true)) {
            error = path + ": does not parse";
            return false;
        }
        return true;
    };
    if (access((dir + "/policy.xml").c_str(), R_OK) == 0) {
        script.policy_response = std::make_shared<CAgentPolicyResponse>();
        if (!read_document(dir + "/policy.xml", *script.policy_response))
            return false;
    }
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // "product-" has 8 characters and ".xml" has 4, so a size above 12 guarantees a
            // non-empty middle part. For "product-ab.xml" the size is 14, and substr(8, 2) gives
            // the key "ab".
            if (name.rfind("product-", 0) != 0 || name.size() <= 12 || name.substr(name.size() - 4) != ".xml")
                continue;
            auto response = std::make_shared<CAgentProductResponse>();
            if (!read_document(dir + "/" + name, *response)) {
                closedir(d);
                return false;
            }
            script.product_responses[Widen(name.substr(8, name.size() - 12))] = response;
        }
        closedir(d);
    }
    return true;
}


} // namespace vt_test
