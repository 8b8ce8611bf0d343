// Generic report service: one freely composed request (server, path, reply
// file, query fields, form fields, file parts), GET unless a form field or a
// file part makes it a POST.
#pragma once

#include "webservices/wslib/web_service.h"

#include <list>
#include <string>
#include <utility>

class CWSGenReport : public CWebService {
public:
    explicit CWSGenReport(CWSLib *lib);
    ~CWSGenReport() override;

    WSLibRet ServiceSetOption(unsigned int option, const void *value) override;
    WSLibRet ServiceInit() override;
    WSLibRet ServiceProcess() override;

private:
    struct FilePart {
        std::string name;
        std::string file_name;
        bool has_file_name = false;
        std::string content_type;
    };
    void ResetRequest();

    std::string m_szLocalFile;
    std::string m_szMethod = "GET";
    std::string m_szServer;
    std::string m_szPath;
    int m_iHttps = 0;
    std::list<std::pair<std::string, std::string>> m_lstGetFields;
    std::list<std::pair<std::string, std::string>> m_lstPostFields;
    std::list<FilePart> m_lstFiles;
};
