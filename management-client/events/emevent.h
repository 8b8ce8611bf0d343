/* Event senders: the management events of one installed edition (errors,
 * warnings, information, spam and virus reports, status reports, update
 * results, dashboard notifications), queued for the local management agent.
 *
 * Compiled (as a position-independent static library, with its queue) into
 * the management client vtemclientd and into the management logger plug-in;
 * neither exports these names. A sender is a handle owned by its caller
 * between emevent_create and emevent_destroy; emevent_send may be called
 * from any thread. Events are only queued here: the sender's own thread
 * hands them to the agent about once a second, keeps them while the agent is
 * down, and at emevent_destroy writes what is still waiting to a spool file
 * of the program and edition that the next emevent_create of the same
 * program and edition sends first.
 *
 * Each event's attachments go into a folder of that event's own below the
 * installation's "var/tmp/vtem-events": event documents are written there,
 * files named by the caller are hard-linked or copied there under their own
 * names. A caller that rewrites such a file later replaces it (a new file
 * renamed over the old) so that a queued event keeps what it had.
 *
 * Texts are multibyte texts of the process's locale (UTF-8, as both ends of
 * the agent link use). */
#ifndef VTEM_EMEVENT_H
#define VTEM_EMEVENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct emevent emevent_t;

/* Editions (the kind of a sender). */
#define EMEVENT_KIND_MAIL  1
#define EMEVENT_KIND_SAMBA 2

/* Event types and the arguments emevent_send takes after the type:
 *   EMEVENT_ERROR, EMEVENT_WARNING, EMEVENT_INFO  const char *message text
 *   EMEVENT_SPAM, EMEVENT_VIRUS                   const char *path of the report
 *   EMEVENT_STATUS                                const char *XML path, const char *XSL path
 *   EMEVENT_UPDATE_1, EMEVENT_UPDATE_2            int number, const char *text
 *   EMEVENT_DASH_*                                int raised (non-zero) or cleared (0) */
enum emevent_type {
    EMEVENT_ERROR = 1,
    EMEVENT_WARNING = 2,
    EMEVENT_INFO = 3,
    EMEVENT_SPAM = 4,
    EMEVENT_VIRUS = 5,
    EMEVENT_STATUS = 6,
    EMEVENT_UPDATE_1 = 8,
    EMEVENT_UPDATE_2 = 9,
    EMEVENT_DASH_UPDATE = 10,
    EMEVENT_DASH_ANTISPAM = 11,
    EMEVENT_DASH_CONTENTFILTER = 12,
    EMEVENT_DASH_VFS = 13
};

/* A sender of the mail (1) or Samba (2) edition with its queue running;
 * NULL for any other kind or when it cannot be made. */
emevent_t *emevent_create(int kind);

/* Queues one event. 0 on success; 0xFFFFFFFF for a handle without a sender,
 * 0x80000005 for a type not listed above, 0x80000003 when memory runs out,
 * 0x80000001 when an event document or attachment cannot be written, or the
 * event does not fit the system's message size. Nothing is queued on
 * failure. The handle must not be NULL. */
uint32_t emevent_send(emevent_t *handle, int type, ...);

/* Stops the sender (one last attempt, the rest to the spool file) and frees
 * the handle; NULL is ignored. */
void emevent_destroy(emevent_t *handle);

#ifdef __cplusplus
}
#endif

#endif
