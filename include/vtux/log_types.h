/* The types of log messages (log_message_type), for code that names a type
 * without using the logging client; <vtux/liblog.h> includes them. */
#ifndef VTUX_LOG_TYPES_H
#define VTUX_LOG_TYPES_H

#define LOG_MSG_INFO          1u
#define LOG_MSG_ERROR         2u
#define LOG_MSG_DEBUG         8u
#define LOG_MSG_MALWARE       16u
#define LOG_MSG_SPAM          32u
#define LOG_MSG_CONTENTFILTER 64u
#define LOG_MSG_SCANNING      128u
#define LOG_MSG_NEWVERSION    256u
#define LOG_MSG_NEWPATCH      512u
/* Unnamed kinds that pass through: the update daemon's summaries. */
#define LOG_MSG_UPDATE_1      1024u
#define LOG_MSG_UPDATE_2      2048u

#endif
