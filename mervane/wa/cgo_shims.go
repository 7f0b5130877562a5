package main

// C side of the adapter that may hold definitions (this file has no //export): the event and
// release callback pointers with their trampolines, the const-correct mvgo_set_device_props over
// the Go export mvgo_set_device_props_go (cgo cannot declare a const parameter), and the event
// kinds and QR results of mvgo.h.

/*
#include <stdlib.h>
#include <string.h>
#include "mvgo.h"

static mv_event_fn mvgo_event_fn;
static mv_release_fn mvgo_release_fn;

static void mvgo_store_event_fns(mv_event_fn fn, mv_release_fn release) {
	__atomic_store_n(&mvgo_event_fn, fn, __ATOMIC_SEQ_CST);
	__atomic_store_n(&mvgo_release_fn, release, __ATOMIC_SEQ_CST);
}

static void mvgo_emit(void* user, uint32_t kind, const char* json, size_t len) {
	mv_event_fn fn = __atomic_load_n(&mvgo_event_fn, __ATOMIC_SEQ_CST);
	if (fn != NULL) fn(user, kind, json, len);
}

static void mvgo_emit_release(void* user) {
	mv_release_fn fn = __atomic_load_n(&mvgo_release_fn, __ATOMIC_SEQ_CST);
	if (fn != NULL) fn(user);
}

extern mv_err mvgo_set_device_props_go(mv_view os, int32_t platform, uint32_t* parts, size_t n);

mv_err mvgo_set_device_props(mv_view os, int32_t platform, const uint32_t* parts, size_t n) {
	return mvgo_set_device_props_go(os, platform, (uint32_t*)parts, n);
}
*/
import "C"

import (
	"fmt"
	"unsafe"
)

// Event kinds: the MV_EV_* bits of mvgo.h, taken from the header itself so that the two sides
// cannot disagree.
const (
	evMessage         uint32 = C.MV_EV_MESSAGE
	evHistorySync     uint32 = C.MV_EV_HISTORY_SYNC
	evPairSuccess     uint32 = C.MV_EV_PAIR_SUCCESS
	evPairError       uint32 = C.MV_EV_PAIR_ERROR
	evTemporaryBan    uint32 = C.MV_EV_TEMPORARY_BAN
	evClientOutdated  uint32 = C.MV_EV_CLIENT_OUTDATED
	evQRNoMultidevice uint32 = C.MV_EV_QR_NO_MULTIDEVICE
	evLoggedOut       uint32 = C.MV_EV_LOGGED_OUT
	evStreamError     uint32 = C.MV_EV_STREAM_ERROR
	evDisconnected    uint32 = C.MV_EV_DISCONNECTED
	evConnectFailure  uint32 = C.MV_EV_CONNECT_FAILURE
)

// Results of qrForwarder.next: the MV_QR_* values of mvgo.h.
const (
	qrItem    = C.MV_QR_ITEM
	qrClosed  = C.MV_QR_CLOSED
	qrTimeout = C.MV_QR_TIMEOUT
)

func setEventFns(fn C.mv_event_fn, release C.mv_release_fn) { C.mvgo_store_event_fns(fn, release) }

// emitEvent calls the C callback with user and the payload; b is valid only during the call.
func emitEvent(user unsafe.Pointer, kind uint32, b []byte) {
	if len(b) == 0 {
		return
	}
	C.mvgo_emit(user, C.uint32_t(kind), (*C.char)(unsafe.Pointer(&b[0])), C.size_t(len(b)))
}

// releaseUser hands a subscription's user pointer back to the C side; called once per
// subscription, after its last event call.
func releaseUser(user unsafe.Pointer) { C.mvgo_emit_release(user) }

// goString copies a borrowed view.
func goString(v C.mv_view) string {
	if v.p == nil || v.n == 0 {
		return ""
	}
	return string(unsafe.Slice((*byte)(unsafe.Pointer(v.p)), int(v.n)))
}

// cStr copies s into C memory (one spare NUL byte, so p is never NULL).
func cStr(s string) C.mv_str {
	p := C.malloc(C.size_t(len(s) + 1))
	buf := unsafe.Slice((*byte)(p), len(s)+1)
	copy(buf, s)
	buf[len(s)] = 0
	return C.mv_str{p: (*C.char)(p), n: C.size_t(len(s))}
}

func cBytes(b []byte) C.mv_str { return cStr(string(b)) }

func cErr(err error) C.mv_err {
	if err == nil {
		return C.mv_err{}
	}
	return cStr(err.Error())
}

func panicErr(r any) C.mv_err { return cStr(fmt.Sprint("panic: ", r)) }

var errNullOut = fmt.Errorf("mvgo: null output pointer")
