package main

// The exported functions of mvgo.h. This file's C preamble only declares (cgo's rule for files
// with //export); including mvgo.h here makes the C compiler check every export against it.

/*
#include <stdlib.h>
#include "mvgo.h"
*/
import "C"

import (
	"context"
	"encoding/json"
	"time"
	"unsafe"

	"go.mau.fi/whatsmeow"
	"go.mau.fi/whatsmeow/store"
	"go.mau.fi/whatsmeow/store/sqlstore"
	"go.mau.fi/whatsmeow/types"
	waLog "go.mau.fi/whatsmeow/util/log"

	_ "github.com/mattn/go-sqlite3" // the "sqlite3" driver; tag libsqlite3 links the system SQLite
)

//export mvgo_free
func mvgo_free(p unsafe.Pointer) { C.free(p) }

//export mvgo_release
func mvgo_release(h C.mv_handle) { releaseHandle(uint64(h)) }

//export mvgo_install_signal_logger
func mvgo_install_signal_logger() {
	defer func() { _ = recover() }()
	installSignalLogger()
}

//export mvgo_root_init
func mvgo_root_init() {
	defer func() { _ = recover() }()
	rootInit()
}

//export mvgo_root_cancel
func mvgo_root_cancel() {
	defer func() { _ = recover() }()
	rootCancel()
}

//export mvgo_signals_subscribe
func mvgo_signals_subscribe() {
	defer func() { _ = recover() }()
	signalsSubscribe()
}

//export mvgo_signals_wait
func mvgo_signals_wait() (sig C.int) {
	defer func() {
		if recover() != nil {
			sig = -1
		}
	}()
	return C.int(signalsWait())
}

//export mvgo_logger_new
func mvgo_logger_new(module C.mv_view, minLevel C.mv_view) (h C.mv_handle) {
	defer func() {
		if recover() != nil {
			h = 0
		}
	}()
	return C.mv_handle(newHandle(newStderrLogger(goString(module), goString(minLevel))))
}

// loggerOf gives the logger of handle h; 0 means none (the library's no-op logger).
func loggerOf(h C.mv_handle) (waLog.Logger, error) {
	if h == 0 {
		return waLog.Noop, nil
	}
	return lookup[*stderrLogger](uint64(h))
}

//export mvgo_set_device_props_go
func mvgo_set_device_props_go(os C.mv_view, platform C.int32_t, parts *C.uint32_t, n C.size_t) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	var ps []uint32
	if n > 0 {
		if parts == nil {
			return cStr("mvgo: null version parts")
		}
		ps = append(ps, unsafe.Slice((*uint32)(unsafe.Pointer(parts)), int(n))...)
	}
	return cErr(setDeviceProps(goString(os), int32(platform), ps))
}

//export mvgo_get_latest_version
func mvgo_get_latest_version(timeoutMs C.int32_t, outDotted *C.mv_str) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if outDotted == nil {
		return cErr(errNullOut)
	}
	v, err := getLatestVersion(int32(timeoutMs))
	if err != nil {
		return cErr(err)
	}
	*outDotted = cStr(v)
	return C.mv_err{}
}

//export mvgo_set_wa_version
func mvgo_set_wa_version(dotted C.mv_view) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	return cErr(setWAVersion(goString(dotted)))
}

//export mvgo_wa_version
func mvgo_wa_version() (s C.mv_str) {
	defer func() {
		if recover() != nil {
			s = C.mv_str{}
		}
	}()
	return cStr(store.GetWAVersion().String())
}

//export mvgo_container_open
func mvgo_container_open(dialect C.mv_view, dsn C.mv_view, logger C.mv_handle, out *C.mv_handle) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if out == nil {
		return cErr(errNullOut)
	}
	log, err := loggerOf(logger)
	if err != nil {
		return cErr(err)
	}
	c, err := sqlstore.New(root(), goString(dialect), goString(dsn), log)
	if err != nil {
		return cErr(err)
	}
	*out = C.mv_handle(newHandle(c))
	return C.mv_err{}
}

//export mvgo_container_close
func mvgo_container_close(h C.mv_handle) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	c, err := lookup[*sqlstore.Container](uint64(h))
	if err != nil {
		return cErr(err)
	}
	return cErr(c.Close())
}

//export mvgo_container_first_device
func mvgo_container_first_device(h C.mv_handle, outDevice *C.mv_handle) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if outDevice == nil {
		return cErr(errNullOut)
	}
	c, err := lookup[*sqlstore.Container](uint64(h))
	if err != nil {
		return cErr(err)
	}
	d, err := c.GetFirstDevice(root())
	if err != nil {
		return cErr(err)
	}
	if d == nil {
		d = c.NewDevice()
	}
	*outDevice = C.mv_handle(newHandle(d))
	return C.mv_err{}
}

//export mvgo_container_new_device
func mvgo_container_new_device(h C.mv_handle) (d C.mv_handle) {
	defer func() {
		if recover() != nil {
			d = 0
		}
	}()
	c, err := lookup[*sqlstore.Container](uint64(h))
	if err != nil {
		return 0
	}
	return C.mv_handle(newHandle(c.NewDevice()))
}

//export mvgo_device_json
func mvgo_device_json(h C.mv_handle) (s C.mv_str) {
	defer func() {
		if recover() != nil {
			s = C.mv_str{}
		}
	}()
	d, err := lookup[*store.Device](uint64(h))
	if err != nil {
		return C.mv_str{}
	}
	b, err := json.Marshal(deviceInfo(d))
	if err != nil {
		return C.mv_str{}
	}
	return cBytes(b)
}

//export mvgo_client_new
func mvgo_client_new(device C.mv_handle, logger C.mv_handle, out *C.mv_handle) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if out == nil {
		return cErr(errNullOut)
	}
	d, err := lookup[*store.Device](uint64(device))
	if err != nil {
		return cErr(err)
	}
	log, err := loggerOf(logger)
	if err != nil {
		return cErr(err)
	}
	*out = C.mv_handle(newHandle(whatsmeow.NewClient(d, log)))
	return C.mv_err{}
}

//export mvgo_set_event_callback
func mvgo_set_event_callback(fn C.mv_event_fn) {
	defer func() { _ = recover() }()
	setEventFn(fn)
}

//export mvgo_client_subscribe
func mvgo_client_subscribe(client C.mv_handle, user unsafe.Pointer, eventMask C.uint32_t) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	cli, err := lookup[*whatsmeow.Client](uint64(client))
	if err != nil {
		return cErr(err)
	}
	mask := uint32(eventMask)
	cli.AddEventHandler(func(evt any) {
		if kind, b, ok := eventJSON(evt, mask); ok {
			emitEvent(user, kind, b)
		}
	})
	return C.mv_err{}
}

//export mvgo_client_connect
func mvgo_client_connect(client C.mv_handle) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	cli, err := lookup[*whatsmeow.Client](uint64(client))
	if err != nil {
		return cErr(err)
	}
	return cErr(cli.Connect())
}

//export mvgo_client_disconnect
func mvgo_client_disconnect(client C.mv_handle) {
	defer func() { _ = recover() }()
	if cli, err := lookup[*whatsmeow.Client](uint64(client)); err == nil {
		cli.Disconnect()
	}
}

//export mvgo_client_logout
func mvgo_client_logout(client C.mv_handle) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	cli, err := lookup[*whatsmeow.Client](uint64(client))
	if err != nil {
		return cErr(err)
	}
	return cErr(cli.Logout(root()))
}

//export mvgo_qr_open
func mvgo_qr_open(client C.mv_handle, outQr *C.mv_handle) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if outQr == nil {
		return cErr(errNullOut)
	}
	cli, err := lookup[*whatsmeow.Client](uint64(client))
	if err != nil {
		return cErr(err)
	}
	ctx, cancel := context.WithCancel(context.Background())
	ch, err := cli.GetQRChannel(ctx)
	if err != nil {
		cancel()
		return cErr(err)
	}
	*outQr = C.mv_handle(newHandle(newQRForwarder(ch, cancel, ownIdentityOf(cli))))
	return C.mv_err{}
}

//export mvgo_qr_next
func mvgo_qr_next(qr C.mv_handle, timeoutMs C.int32_t, outItemJSON *C.mv_str) (r C.int) {
	defer func() {
		if recover() != nil {
			r = qrClosed
		}
	}()
	q, err := lookup[*qrForwarder](uint64(qr))
	if err != nil {
		return qrClosed
	}
	timeout := time.Duration(-1)
	if timeoutMs >= 0 {
		timeout = time.Duration(timeoutMs) * time.Millisecond
	}
	status, item := q.next(timeout)
	if status == qrItem {
		if outItemJSON == nil {
			return qrItem
		}
		*outItemJSON = cBytes(item)
	}
	return C.int(status)
}

//export mvgo_qr_cancel
func mvgo_qr_cancel(qr C.mv_handle) {
	defer func() { _ = recover() }()
	if q, err := lookup[*qrForwarder](uint64(qr)); err == nil {
		q.cancel()
	}
}

// jsonOut encodes v into *out.
func jsonOut(v any, out *C.mv_str) C.mv_err {
	b, err := json.Marshal(v)
	if err != nil {
		return cErr(err)
	}
	*out = cBytes(b)
	return C.mv_err{}
}

//export mvgo_parse_jid
func mvgo_parse_jid(text C.mv_view, outJidJSON *C.mv_str) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if outJidJSON == nil {
		return cErr(errNullOut)
	}
	jid, err := types.ParseJID(goString(text))
	if err != nil {
		return cErr(err)
	}
	return jsonOut(projectJID(jid), outJidJSON)
}

//export mvgo_get_all_contacts
func mvgo_get_all_contacts(client C.mv_handle, outJSON *C.mv_str) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if outJSON == nil {
		return cErr(errNullOut)
	}
	cli, err := lookup[*whatsmeow.Client](uint64(client))
	if err != nil {
		return cErr(err)
	}
	contacts, err := cli.Store.Contacts.GetAllContacts(root())
	if err != nil {
		return cErr(err)
	}
	return jsonOut(projectContacts(contacts), outJSON)
}

//export mvgo_get_joined_groups
func mvgo_get_joined_groups(client C.mv_handle, outJSON *C.mv_str) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if outJSON == nil {
		return cErr(errNullOut)
	}
	cli, err := lookup[*whatsmeow.Client](uint64(client))
	if err != nil {
		return cErr(err)
	}
	groups, err := cli.GetJoinedGroups(root())
	if err != nil {
		return cErr(err)
	}
	return jsonOut(projectGroups(groups), outJSON)
}

//export mvgo_get_pn_for_lid
func mvgo_get_pn_for_lid(client C.mv_handle, lid C.mv_view, outJidJSON *C.mv_str) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if outJidJSON == nil {
		return cErr(errNullOut)
	}
	cli, err := lookup[*whatsmeow.Client](uint64(client))
	if err != nil {
		return cErr(err)
	}
	jid, err := types.ParseJID(goString(lid))
	if err != nil {
		return cErr(err)
	}
	pn, err := cli.Store.LIDs.GetPNForLID(root(), jid)
	if err != nil {
		return cErr(err)
	}
	return jsonOut(projectJID(pn), outJidJSON)
}

//export mvgo_get_profile_picture_info
func mvgo_get_profile_picture_info(client C.mv_handle, jidText C.mv_view, outJSON *C.mv_str) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	if outJSON == nil {
		return cErr(errNullOut)
	}
	cli, err := lookup[*whatsmeow.Client](uint64(client))
	if err != nil {
		return cErr(err)
	}
	jid, err := types.ParseJID(goString(jidText))
	if err != nil {
		return cErr(err)
	}
	info, err := cli.GetProfilePictureInfo(root(), jid, &whatsmeow.GetProfilePictureParams{})
	if err != nil {
		return cErr(err)
	}
	if info == nil {
		return jsonOut(nil, outJSON)
	}
	return jsonOut(pictureJSON{URL: info.URL}, outJSON)
}
