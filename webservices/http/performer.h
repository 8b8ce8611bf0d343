// The performer turns one configured HTTP request object into one libcurl
// transfer and maps the outcome to an HTTPLibRet.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

class CHTTPLib;

// What carries out the transfers of a request object.
class CAPerformer {
public:
    virtual ~CAPerformer() = default;
    // Runs the object's request; an HTTPLibRet code.
    virtual int Perform(CHTTPLib *pObj) = 0;
    // Forgets the state of the last transfer; 0.
    virtual int Reset() = 0;
    // Asks a transfer in progress to end; 0.
    virtual int Stop() = 0;

    // A new libcurl performer, or null when it cannot be made.
    static CAPerformer *CAPerformerNew();
    // Frees a performer (null is ignored).
    static void CAPerformerDelete(CAPerformer *performer);
};

// The performer over one libcurl easy handle.
class CCURLPerformer : public CAPerformer {
public:
    CCURLPerformer(); // throws an int code
    ~CCURLPerformer() override;
    CCURLPerformer(const CCURLPerformer &) = delete;
    CCURLPerformer &operator=(const CCURLPerformer &) = delete;

    int Perform(CHTTPLib *pObj) override;
    int Reset() override;
    int Stop() override;

    // libcurl callbacks: body out, body in, header lines, rewinding the body
    // for a resend, and progress (which enforces the stall time-out).
    static size_t WriteFn(char *data, size_t size, size_t count, void *obj);
    static size_t ReadFn(char *buffer, size_t size, size_t count, void *obj);
    static size_t HeaderFn(char *line, size_t size, size_t count, void *obj);
    static int SeekFn(void *obj, curl_off_t offset, int origin);
    static int ProgressFn(void *performer, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow);

    // Result of a completed transfer with this status, and of a libcurl error.
    static int MapStatus(int status);
    int MapCurlError(CURLcode code, const CHTTPLib *pObj);

private:
    // Sets the handle up from the object and performs; an HTTPLibRet code.
    int PerformTransfer(CHTTPLib *pObj, curl_slist **headers);

    CURL *m_pCurl = nullptr;
    char *m_szUrl = nullptr;
    size_t m_uUrlSize = 0;
    int m_bTimedOut = 0;
    CHTTPLib *m_pObj = nullptr;
    // When the byte counts last grew, on the steady clock in milliseconds:
    // whole seconds of the wall clock would let a one-second stall time-out
    // fire a moment after the last byte when a second boundary falls between.
    int64_t m_tLastProgress = 0;
    double m_dLastDownload = 0.0;
    double m_dLastUpload = 0.0;
};
