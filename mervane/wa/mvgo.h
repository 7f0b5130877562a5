/* The Go adapter's C ABI over the chat library (whatsmeow) and the Signal-protocol library's
 * logger.
 *
 * Rules for every function:
 * - Handles are opaque uint64_t values (runtime/cgo.Handle); 0 means none. An unknown, released
 *   or wrong-kind handle gives an error. mvgo_release frees the handle only; it closes nothing.
 * - Strings carry lengths and are never NUL-terminated on purpose (texts may hold NUL). Inputs
 *   (mv_view) are borrowed for the call. Outputs (mv_str) are C-malloc'd and freed by the caller
 *   with mvgo_free; p == NULL means "none".
 * - A fallible call returns mv_err: p == NULL on success, else the Go error's text, unprefixed.
 * - Every export recovers panics and returns "panic: ..." as the error.
 * - Nothing here writes to standard output. Library log lines go to fd 2.
 * - Payloads are compact JSON from Go's encoding/json (invalid UTF-8 becomes U+FFFD). Shapes are
 *   given beside each function; J = {"text":JID.String(),"user":User,"server":Server}.
 */
#ifndef MVGO_H
#define MVGO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char* p;
  size_t n;
} mv_view;
typedef struct {
  char* p;
  size_t n;
} mv_str;
typedef mv_str mv_err;
typedef uint64_t mv_handle;

void mvgo_free(void* p);
void mvgo_release(mv_handle h);

/* Process. */
void mvgo_install_signal_logger(void); /* libsignal's logger; first call in main */
void mvgo_root_init(void);             /* the root context */
void mvgo_root_cancel(void);
void mvgo_signals_subscribe(void); /* signal.Notify(chan of 1, SIGTERM, SIGINT) */
int mvgo_signals_wait(void);       /* blocks until a subscribed signal arrives; returns it */

/* Library logger ("%s [%s %s] %s\n" to fd 2). */
mv_handle mvgo_logger_new(mv_view module, mv_view min_level);

/* Identity and version. */
mv_err mvgo_set_device_props(mv_view os, int32_t platform, const uint32_t* parts, size_t n);
mv_err mvgo_get_latest_version(int32_t timeout_ms, mv_str* out_dotted); /* not applied */
mv_err mvgo_set_wa_version(mv_view dotted);
mv_str mvgo_wa_version(void);

/* Device stores. sqlstore.New(root, dialect, dsn, logger). */
mv_err mvgo_container_open(mv_view dialect, mv_view dsn, mv_handle logger, mv_handle* out);
mv_err mvgo_container_close(mv_handle c);
mv_err mvgo_container_first_device(mv_handle c, mv_handle* out_device);
mv_handle mvgo_container_new_device(mv_handle c);
/* {"jid":J|null,"push_name":"..."}; null jid = no paired device. */
mv_str mvgo_device_json(mv_handle d);

/* Clients. */
mv_err mvgo_client_new(mv_handle device, mv_handle logger, mv_handle* out);

/* Events: the callbacks set once, before any client. Each subscription passes a `user` pointer
 * that must stay valid until `release` is called with it. The event callback runs on Go threads,
 * possibly several at once; json is valid only during the call. `release` runs once per
 * subscription, on a Go thread, after mvgo_unsubscribe and after the last event call with that
 * `user` has returned; nothing calls back with it afterwards. */
typedef void (*mv_event_fn)(void* user, uint32_t kind, const char* json, size_t len);
typedef void (*mv_release_fn)(void* user);
void mvgo_set_event_callback(mv_event_fn fn, mv_release_fn release);
enum {
  MV_EV_MESSAGE = 1,
  MV_EV_HISTORY_SYNC = 2,
  MV_EV_PAIR_SUCCESS = 4,
  MV_EV_PAIR_ERROR = 8,
  MV_EV_TEMPORARY_BAN = 16,
  MV_EV_CLIENT_OUTDATED = 32,
  MV_EV_QR_NO_MULTIDEVICE = 64,
  MV_EV_LOGGED_OUT = 128,
  MV_EV_STREAM_ERROR = 256,
  MV_EV_DISCONNECTED = 512,
  MV_EV_CONNECT_FAILURE = 1024
};
/* Forwards the events whose kind bit is in event_mask to the callback with `user`.
 * Payloads by kind:
 *  MESSAGE: {"id":s,"chat":J,"sender":J,"from_me":b,"ts":int64,"msg":C|null}  (unwrapped Message)
 *  HISTORY_SYNC: {"has_data":b,"sync_type":s,"conversations":[{"id":s,"messages":[
 *      {"key_id":s,"from_me":b,"ts":uint64,"participant":s,"msg":C|null}]}]}
 *  TEMPORARY_BAN: {"code":s,"expire":s,"text":s}
 *  PAIR_SUCCESS: {"id":s,"platform":s,"business_name":s}
 *  PAIR_ERROR: {"id":s,"platform":s,"error":s}
 *  LOGGED_OUT: {"on_connect":b,"reason":s}
 *  STREAM_ERROR: {"code":s}
 *  CONNECT_FAILURE: {"reason":s,"message":s}
 *  CLIENT_OUTDATED, QR_NO_MULTIDEVICE, DISCONNECTED: {}
 * C (members present iff the top-level field is set):
 *  {"conversation":s,"extended_text":{"text":s},"image":{"caption":s},"video":{"caption":s},
 *   "audio":{"ptt":b},"document":{"caption":s,"file_name":s},"sticker":{},"contact":{},
 *   "location":{},"reaction":{"text":s},"poll_creation":{"name":s}} */
mv_err mvgo_client_subscribe(mv_handle client, void* user, uint32_t event_mask,
                             mv_handle* out_sub);
/* Ends a subscription and releases its handle. Returns at once, also when called from the event
 * callback: the handler is taken off the client in the background, then `release` gets `user`.
 * Until then event calls may still arrive. An unknown handle is ignored. */
void mvgo_unsubscribe(mv_handle sub);
mv_err mvgo_client_connect(mv_handle client);
void mvgo_client_disconnect(mv_handle client);
mv_err mvgo_client_logout(mv_handle client);

/* QR channel, opened before connect with a context of its own. */
mv_err mvgo_qr_open(mv_handle client, mv_handle* out_qr);
enum { MV_QR_ITEM = 0, MV_QR_CLOSED = 1, MV_QR_TIMEOUT = 2 };
/* Waits for the next item (timeout_ms -1 = forever). MV_QR_ITEM fills out_item_json with
 * {"event":s,"code":s,"error":s,"has_own_jid":b,"own_user":s,"push_name":s} (the last three read
 * from the client's store when "success" arrives). After the channel closed or mvgo_qr_cancel,
 * MV_QR_CLOSED from then on. */
int mvgo_qr_next(mv_handle qr, int32_t timeout_ms, mv_str* out_item_json);
void mvgo_qr_cancel(mv_handle qr); /* cancels the QR context and wakes mvgo_qr_next */

/* Queries (root context). */
mv_err mvgo_parse_jid(mv_view text, mv_str* out_jid_json); /* J */
/* [{"jid":J,"found":b,"full_name":s,"push_name":s,"business_name":s}] */
mv_err mvgo_get_all_contacts(mv_handle client, mv_str* out_json);
/* [{"jid":J,"name":s,"topic":s,"participants":[{"jid":J,"phone_number":J,"lid":J,
 *   "is_admin":b,"is_superadmin":b,"display_name":s}]}] (arrays never null) */
mv_err mvgo_get_joined_groups(mv_handle client, mv_str* out_json);
mv_err mvgo_get_pn_for_lid(mv_handle client, mv_view lid, mv_str* out_jid_json); /* J */
/* {"url":s} or null when the library returned no info */
mv_err mvgo_get_profile_picture_info(mv_handle client, mv_view jid, mv_str* out_json);

#ifdef __cplusplus
}
#endif

#endif /* MVGO_H */
