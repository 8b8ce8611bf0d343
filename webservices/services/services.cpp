// The services table of the web-services library: which ids are services,
// and how each service object is made.
#include "webservices/reports/rtsr.h"
#include "webservices/reports/rtvr.h"
#include "webservices/reports/submit.h"
#include "webservices/services/gen_report.h"
#include "webservices/update/update_v1.h"
#include "webservices/update/update_v2.h"
#include "webservices/wslib/ws_lib.h"

#include <new>

// Decides which ids count as services and turns such an id into a new service object tied to the
// given library. Both switches name the same six ids, so a service added to one has to be added to
// the other. An id outside them gives false from the check and a null pointer from the maker,
// which then leaves *code untouched.
bool vt_ws_is_service_id(int id)
{
    switch (id) {
    case WSLIB_SRV_Rtvr:
    case WSLIB_SRV_Rtsr:
    case WSLIB_SRV_UpdateV1:
    case WSLIB_SRV_UpdateV2:
    case WSLIB_SRV_GenReport:
    case WSLIB_SRV_Submit:
        return true;
    default:
        return false;
    }
}

CWebService *vt_ws_make_service(int id, CWSLib *lib, WSLibRet *code)
{
    // An int thrown while the object is made reaches the caller in *code if it is negative. Zero,
    // a positive int or a failed allocation becomes WSLIB_ENORESOURCES.
    try {
        switch (id) {
        case WSLIB_SRV_Rtvr:
            return new CWSRtvr(lib);
        case WSLIB_SRV_Rtsr:
            return new CWSRtsr(lib);
        case WSLIB_SRV_GenReport:
            return new CWSGenReport(lib);
        case WSLIB_SRV_Submit:
            return new CWSSubmit(lib);
        case WSLIB_SRV_UpdateV1:
            return new CWSUpdateV1(lib);
        case WSLIB_SRV_UpdateV2:
            return new CWSUpdateV2(lib);
        default:
            return nullptr;
        }
    } catch (int c) {
        *code = c < 0 ? c : WSLIB_ENORESOURCES;
    } catch (const std::bad_alloc &) {
        *code = WSLIB_ENORESOURCES;
    }
    return nullptr;
}
