/* The web-services library: one object per program (or per update
 * location) that runs the update, report and submission services. */
#ifndef VTUX_WSLIB_H
#define VTUX_WSLIB_H

#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Results of every call; texts through vthttp_strerror. */
typedef int WSLibRet;
#define WSLIB_OK                 0
#define WSLIB_EPARAM            -1
#define WSLIB_ENORESOURCES      -2
#define WSLIB_ECOMM             -100
#define WSLIB_EOPTION           -1000
#define WSLIB_EVALUE            -1001
#define WSLIB_ESERVER           -1002
#define WSLIB_EPROXY            -1003
#define WSLIB_ECONNECT          -1004
#define WSLIB_ELOGIN            -1005
#define WSLIB_EURL              -1006
#define WSLIB_ENODEST           -1007
#define WSLIB_EHTTP             -1008
#define WSLIB_EWRITE            -1009
#define WSLIB_EREAD             -1010
#define WSLIB_ETIMEOUT          -1011
#define WSLIB_ERECV             -1012
#define WSLIB_ESEND             -1013
#define WSLIB_EABORTED          -1014
#define WSLIB_E403              -1017
#define WSLIB_E404              -1018
#define WSLIB_E202              -1019
#define WSLIB_ESTOPPED          -1020
#define WSLIB_EEMPTY            -1022
/* A body, or what it unpacks to, passed the most its file may hold. */
#define WSLIB_ETOOLARGE         -1023
#define WSLIB_EUPD_INDEX        -2000
#define WSLIB_EUPD_SIGNATURE    -2001
#define WSLIB_EUPD_MD5          -2002
#define WSLIB_EUPD_NOFILES      -2003
#define WSLIB_EUPD_INSTALL      -2004
#define WSLIB_EUPD_NOTINSTALLED -2005
/* The signed index offered has a lower id than the one installed. */
#define WSLIB_EUPD_OLDER        -2006
/* The same meanings for the update service of protocol 2; they have no
 * text of their own. */
#define WSLIB_EUPD2_INDEX        -2007
#define WSLIB_EUPD2_SIGNATURE    -2008
#define WSLIB_EUPD2_MD5          -2009
#define WSLIB_EUPD2_NOFILES      -2010
#define WSLIB_EUPD2_INSTALL      -2011
#define WSLIB_EUPD2_NOTINSTALLED -2012
#define WSLIB_EUPD2_OLDER        -2016
/* Protocol 2: the install list names a location that is not the next one
 * added. */
#define WSLIB_EUPD2_LOCATION     -2015

/* Services, by id. */
enum WSLibService {
    WSLIB_SRV_Rtvr = 2,
    WSLIB_SRV_Rtsr = 3,
    WSLIB_SRV_UpdateV1 = 6,
    WSLIB_SRV_UpdateV2 = 8,
    WSLIB_SRV_GenReport = 9,
    WSLIB_SRV_Submit = 10
};

/* Library options. Options 100 to 1099 belong to the service whose id is
 * the option divided by 100. */
enum WSLibOption {
    WSLIB_OPT_Debug = 0,
    WSLIB_OPT_Proxy = 1,
    WSLIB_OPT_ProxyAuth = 2,
    WSLIB_OPT_ComputerUID = 3,
    WSLIB_OPT_ProductID = 4,
    WSLIB_OPT_SystemID = 5,
    WSLIB_OPT_CacheDir = 6,
    WSLIB_OPT_Https = 9,
    WSLIB_OPT_IgnoreSSL = 10,
    WSLIB_OPT_Redirect = 11,
    WSLIB_OPT_UserAgent = 12,
    WSLIB_OPT_ConnectTimeout = 13,
    WSLIB_OPT_Timeout = 14,
    WSLIB_OPT_ComputerUIDMD5 = 16,
    WSLIB_OPT_UpdateFlag = 17,
    WSLIB_OPT_CreateService = 99999,
    WSLIB_OPT_DeleteService = 100000
};

/* Options of the generic report service (WSLIB_SRV_GenReport). */
enum WSGenReportOption {
    WSGEN_OPT_Server = 900,
    WSGEN_OPT_Path = 901,
    WSGEN_OPT_LocalFile = 902,
    WSGEN_OPT_GetField = 904,
    WSGEN_OPT_PostField = 905,
    WSGEN_OPT_PostFile = 906,
    WSGEN_OPT_HeaderFn = 907,
    WSGEN_OPT_HeaderFnCtx = 908,
    WSGEN_OPT_Https = 909
};

/* Values of WSGEN_OPT_GetField and WSGEN_OPT_PostField. */
typedef struct WSGenField {
    uint32_t m_uSize; /* size of the record; not read */
    const char *m_szName;
    const char *m_szValue;
} WSGenField;

/* Value of WSGEN_OPT_PostFile. */
typedef struct WSGenFile {
    uint32_t m_uSize;            /* size of the record; not read */
    const char *m_szName;        /* name of the form part */
    const char *m_szContentType;
    const void *m_pReserved;     /* not read */
    const char *m_szFileName;    /* the file whose content is uploaded */
} WSGenFile;

/* Options of the update service of protocol 1 (WSLIB_SRV_UpdateV1). */
enum WSUpdateV1Option {
    WSUPD_OPT_Server = 600,          /* text "host:port" */
    WSUPD_OPT_Location = 601,        /* WSUpdateLocation */
    WSUPD_OPT_Callback = 602,        /* WSUpdateCallback */
    WSUPD_OPT_CallbackArg = 603,     /* pointer */
    WSUPD_OPT_VerifySignature = 604, /* int */
    WSUPD_OPT_VersionsId = 605,      /* int */
    WSUPD_OPT_SystemDir = 607,       /* text */
    WSUPD_OPT_CheckOnly = 608,       /* int */
    WSUPD_OPT_Install = 609,         /* int */
    WSUPD_OPT_InstallList = 610,     /* int: keep "VTUpdateV1.xml" */
    WSUPD_OPT_KeyPath = 612,         /* text: PEM public key file */
    WSUPD_OPT_Mirror = 613,          /* int */
    WSUPD_OPT_InstallAtOnce = 614,   /* int */
    WSUPD_OPT_UsePatches = 615,      /* int */
    WSUPD_OPT_Header = 616,          /* text: one request header line */
    WSUPD_OPT_HeaderW = 617,         /* wide text */
    WSUPD_OPT_Https = 618,           /* int */
    WSUPD_OPT_Repository = 619       /* int */
};

/* Value of WSUPD_OPT_Location. */
typedef struct WSUpdateLocation {
    uint32_t m_uSize;           /* size of the record; not read */
    const char *m_szRemote;     /* directory on the update server */
    const char *m_szLocal;      /* directory in the update cache */
    const void *m_pReserved;    /* not read */
    uint32_t m_uFlag;           /* 1: patched files may be containers */
} WSUpdateLocation;

/* Options of the update service of protocol 2 (WSLIB_SRV_UpdateV2). */
enum WSUpdateV2Option {
    WSUPD2_OPT_Server = 800,          /* text "host:port" */
    WSUPD2_OPT_Location = 801,        /* WSUpdateV2Location */
    WSUPD2_OPT_Callback = 802,        /* WSUpdateCallback */
    WSUPD2_OPT_CallbackArg = 803,     /* pointer */
    WSUPD2_OPT_VerifySignature = 804, /* int */
    WSUPD2_OPT_VersionsId = 805,      /* int */
    WSUPD2_OPT_CheckOnly = 806,       /* int */
    WSUPD2_OPT_Install = 807,         /* int */
    WSUPD2_OPT_InstallList = 808,     /* int: keep "VTUpdateV2.xml" */
    WSUPD2_OPT_KeyPath = 810,         /* text: PEM public key file */
    WSUPD2_OPT_Mirror = 811,          /* int */
    WSUPD2_OPT_InstallAtOnce = 812,   /* int */
    WSUPD2_OPT_UsePatches = 813,      /* int */
    WSUPD2_OPT_Header = 814,          /* text: one request header line */
    WSUPD2_OPT_HeaderW = 815,         /* wide text */
    WSUPD2_OPT_Https = 816            /* int */
};

#define WSUPD2_COMPONENTS 32

/* Value of WSUPD2_OPT_Location. */
typedef struct WSUpdateV2Location {
    const char *m_szId;              /* location id: exactly 32 characters */
    const char *m_szRelativeWebPath; /* prefix of remote names, or null */
    const char *m_szLocal;           /* directory in the update cache */
    /* Folder of each component (1 to 32); null: the component is not
     * installed here. At least one is given. */
    const char *m_aszComponents[WSUPD2_COMPONENTS];
    uint32_t m_uFlag;                /* 1: patched files may be containers */
    uint32_t m_uAudience;            /* only files for this audience; 0: all */
} WSUpdateV2Location;

/* Event kinds passed to the update callback. */
enum WSUpdateEvent {
    WSUPD_EV_VersionsIdRequest = 1,
    WSUPD_EV_VersionsSigRequest = 2,
    WSUPD_EV_VersionsDatRequest = 3,
    WSUPD_EV_VersionsIdReceived = 4,
    WSUPD_EV_VersionsSigReceived = 5,
    WSUPD_EV_FileDownload = 6,
    WSUPD_EV_Progress = 7,
    WSUPD_EV_NoUpdate = 8,
    WSUPD_EV_FileInstall = 9,
    WSUPD_EV_Http202 = 10,
    WSUPD_EV_VersionsIdParsed = 11,
    WSUPD_EV_FileReady = 12,
    WSUPD_EV_PatchDownload = 13,
    WSUPD_EV_PatchesDatRequest = 14,
    WSUPD_EV_Stalled = 16,
    /* The signed index offered has a lower id than the one the location
     * holds and is refused: info as for event 11 (the offered id), extra
     * the id the location holds. The answer is not used. */
    WSUPD_EV_OlderIndex = 17
};

/* The most bytes an index file of a location ("versions.id", "versions.sig",
 * the versions list, the patch list), or the list it unpacks to, may hold:
 * far above any real index, so that a server cannot fill the disk with one.
 * A listed file or patch may hold the size its index gives. */
#define WSUPD_INDEX_LIMIT (4L * 1024 * 1024)

/* Answers of the update callback that the service acts on. */
#define WSUPD_ANSWER_SKIP_DOWNLOAD -2013
#define WSUPD2_ANSWER_SKIP_DOWNLOAD -2014
#define WSUPD_ANSWER_RESUME        -1021

/* What the third argument of a file or patch event points to. For event 11
 * m_szPath holds the location's id as a decimal text. */
typedef struct WSUpdateEventInfo {
    const void *m_pReserved;
    const char *m_szRemote;     /* the location's remote name */
    const char *m_szPath;       /* listed path, patch name, or the id */
    uint32_t m_uSize;           /* size from the index */
    uint32_t m_uReceived;       /* bytes received so far */
    const char *m_szTarget;     /* local target, or the patch's download path */
    const char *m_aszOutputs[5]; /* patch events: the files the patch produces */
} WSUpdateEventInfo;

/* The update callback: (callback argument, kind, info, extra). */
typedef int (*WSUpdateCallback)(void *arg, int kind, void *info, void *extra);

/* ---- report and submission services ---------------------------------- */

/* Options of the virus-report service (WSLIB_SRV_Rtvr). */
enum WSRtvrOption {
    WSRTVR_OPT_Server = 200, /* text "host:port" */
    WSRTVR_OPT_Report = 201  /* WSRtvrReport */
};

/* Value of WSRTVR_OPT_Report. uReportType: 1, 5, 9 an infection (by a
 * workstation, mail or file-server product), 2, 6, 10 a count of scanned
 * objects (the same products). */
typedef struct WSRtvrReport {
    uint32_t m_uSize;          /* sizeof the record; not read */
    uint32_t uReportType;
    uint32_t m_uInfected;      /* number of infections */
    uint32_t m_uScanned;       /* number of scanned objects */
    const char *m_szVirusName;
    int32_t m_iValue;          /* carried along, not sent */
} WSRtvrReport;

/* Options of the statistics-report service (WSLIB_SRV_Rtsr). */
enum WSRtsrOption {
    WSRTSR_OPT_Server = 300, /* text "host:port" */
    WSRTSR_OPT_Report = 301  /* WSRtsrReport */
};

/* Value of WSRTSR_OPT_Report. uReportType: 3 "wks", 7 "mail", 12 "kswin",
 * 13 "ksunix", 14 "ent". */
typedef struct WSRtsrReport {
    uint32_t m_uSize;     /* sizeof the record; not read */
    uint32_t uReportType;
    const char *m_szText; /* at most 4095 characters are sent */
    int32_t m_iValue;     /* carried along, not sent */
} WSRtsrReport;

/* Options of the sample-submission service (WSLIB_SRV_Submit). */
enum WSSubmitOption {
    WSSUBMIT_OPT_VirusInfo = 1000,   /* WSSubmitVirusInfo */
    WSSUBMIT_OPT_CrashReport = 1001, /* WSSubmitCrashReport */
    WSSUBMIT_OPT_Server = 1002,      /* text "host[:port]" */
    WSSUBMIT_OPT_Protocol = 1003,    /* text */
    WSSUBMIT_OPT_PathPrefix = 1004,  /* text */
    WSSUBMIT_OPT_Keep = 1005         /* int: 1 keep the replies, 2 keep the archives */
};

/* Files of one submitted item: each a path or null; at least one given. */
#define WSSUBMIT_PATHS 4

/* Value of WSSUBMIT_OPT_VirusInfo. */
typedef struct WSSubmitVirusInfo {
    uint32_t m_uSize;        /* sizeof the record; not read */
    const char *m_szDigest;  /* exactly 32 characters */
    uint32_t m_uNumber;      /* non-zero */
    const char *m_szText;    /* non-empty */
    const char *m_aszPaths[WSSUBMIT_PATHS];
} WSSubmitVirusInfo;

/* Value of WSSUBMIT_OPT_CrashReport. */
typedef struct WSSubmitCrashReport {
    uint32_t m_uSize;                 /* sizeof the record; not read */
    const char *m_szExceptionCode;    /* 8 hexadecimal digits */
    const char *m_szExceptionAddress; /* 8 or 16 hexadecimal digits */
    const char *m_szApplicationFileName;
    const char *m_szProductName;
    const char *m_szComponentName;
    const char *m_szVersionName;
    const char *m_szEmail;            /* or null */
    const char *m_aszPaths[WSSUBMIT_PATHS];
} WSSubmitCrashReport;

/* Results of the submission service. Server status "1", "2", "3" give
 * -10001 to -10003, "1001" to "1013" give -10101 to -10113, "3001" to "3005"
 * give -10301 to -10305. */
#define WSSUBMIT_ENOPROTOCOL  -10001 /* no protocol set (or server status "1") */
#define WSSUBMIT_ESTATUSLINE  -10010 /* a status line the reply does not finish */
#define WSSUBMIT_EREPLY       -10011 /* the reply is not understood */
#define WSSUBMIT_ECRASHSTATUS -10012 /* a crash-report status other than "0" */
#define WSSUBMIT_ENOTHING     -10013 /* the server takes none of the files */
#define WSSUBMIT_EUNKNOWNID   -10014 /* the reply names an archive not sent */
#define WSSUBMIT_EMIXED       -10016 /* virus information and crash reports mixed */
#define WSSUBMIT_EFILE        -10018 /* a file cannot be read or archived */
#define WSSUBMIT_EARCHIVE     -10019 /* an archive cannot be made */
#define WSSUBMIT_ENOPATHS     -10020 /* an item without files */
#define WSSUBMIT_ENOINFO      -10021 /* nothing to submit */

/* The value is the text itself for a text option and points at the int
 * for an int option. */
VT_EXPORT void *WSLibNew(void);
VT_EXPORT WSLibRet WSLibSetOption(void *handle, unsigned int option, const void *value);
VT_EXPORT WSLibRet WSLibPerform(void *handle, int service);
VT_EXPORT WSLibRet WSLibStop(void *handle, int service);
VT_EXPORT int WSLibDelete(void *handle);

/* The virus-report queue: callers hand in report texts from any thread; a
 * sender thread merges equal texts and sends them through the process-wide
 * web-services object (vthttp_init) at the interval or when many pile up.
 * kind 0 sends mail reports, any other file-server reports (and numbers the
 * spool "var/lib/http/rtvr<kind>.dat" that keeps unsent reports from one
 * queue to the next). Results: 0, or -1 with the thread's last error. */
typedef struct vtrtvr_queue vtrtvr_queue;
VT_EXPORT vtrtvr_queue *vtrtvr_init(const char *server, int kind, int interval_hours);
VT_EXPORT int vtrtvr_send_report(vtrtvr_queue *queue, const char *text, int value);
VT_EXPORT void vtrtvr_uninit(vtrtvr_queue *queue);

/* The statistics reporter: prepares the process-wide web-services object
 * (server, proxy, identity) and sends one report per call. The handle holds
 * the value sent with every report. proxy: "host:port" or null (user and
 * password then unused). Results: 0, or -1 with the thread's last error. */
VT_EXPORT int32_t *vtrtsr_init(const char *server, const char *proxy, const char *user, const char *password,
                               const char *computer_id, int product_id, int value);
VT_EXPORT int vtrtsr_send_report(int32_t *handle, const char *text);
VT_EXPORT int vtrtsr_stop(void);
VT_EXPORT void vtrtsr_uninit(int32_t *handle);

VT_EXTERN_C_END

#endif
