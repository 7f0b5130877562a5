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
	"errors"
	"time"
	"unsafe"

	"go.mau.fi/whatsmeow"
	"go.mau.fi/whatsmeow/store"
	"go.mau.fi/whatsmeow/store/sqlstore"
	"go.mau.fi/whatsmeow/types"
	waLog "go.mau.fi/whatsmeow/util/log"

	_ "github.com/mattn/go-sqlite3" // the "sqlite3" driver; tag libsqlite3 links the system SQLite
)

// A Go panic must never unwind into the C caller, so every export hands its whole body, as a
// closure, to one of the guards below; even converting the C arguments then happens under the
// deferred recover, which catches panics from anything the closure calls.

// guard runs f and returns its error as an mv_err; a panic becomes "panic: ...".
func guard(f func() error) (e C.mv_err) {
	defer func() {
		if r := recover(); r != nil {
			e = panicErr(r)
		}
	}()
	return cErr(f())
}

// guardOr runs f for an export that has no error result; a panic gives failed instead.
func guardOr[R any](failed R, f func() R) (v R) {
	defer func() {
		if recover() != nil {
			v = failed
		}
	}()
	return f()
}

// guardVoid runs f for an export that has no result; a panic is dropped.
func guardVoid(f func()) {
	defer func() { _ = recover() }()
	f()
}

// use runs f on the T behind handle h under guard; a bad handle is the error.
func use[T any](h C.mv_handle, f func(T) error) C.mv_err {
	return guard(func() error {
		t, err := lookup[T](uint64(h))
		if err != nil {
			return err
		}
		return f(t)
	})
}

// useOr runs f on the T behind handle h under guardOr; a bad handle also gives failed.
func useOr[T, R any](h C.mv_handle, failed R, f func(T) R) R {
	return guardOr(failed, func() R {
		t, err := lookup[T](uint64(h))
		if err != nil {
			return failed
		}
		return f(t)
	})
}

// useIfValid runs f on the T behind handle h under guardVoid; a bad handle is a no-op.
func useIfValid[T any](h C.mv_handle, f func(T)) {
	guardVoid(func() {
		if t, err := lookup[T](uint64(h)); err == nil {
			f(t)
		}
	})
}

// result is guard for an export with an output pointer: a NULL out is refused before f runs,
// and *out receives put(f's value) only when both succeeded, so on error it stays untouched.
func result[O, V any](out *O, put func(V) (O, error), f func() (V, error)) C.mv_err {
	return guard(func() error {
		if out == nil {
			return errNullOut
		}
		v, err := f()
		if err != nil {
			return err
		}
		o, err := put(v)
		if err != nil {
			return err
		}
		*out = o
		return nil
	})
}

// on adapts f for result: the lookup of handle h runs inside result's guard, after its
// output check, and a bad handle is the error.
func on[T, V any](h C.mv_handle, f func(T) (V, error)) func() (V, error) {
	return func() (v V, err error) {
		t, err := lookup[T](uint64(h))
		if err != nil {
			return v, err
		}
		return f(t)
	}
}

// The put conversions for result. asJSON gives the zero mv_str when encoding fails.
func asJSON(v any) (C.mv_str, error) {
	b, err := json.Marshal(v)
	if err != nil {
		return C.mv_str{}, err
	}
	return cBytes(b), nil
}

func asStr(s string) (C.mv_str, error)    { return cStr(s), nil }
func asHandle(v any) (C.mv_handle, error) { return C.mv_handle(newHandle(v)), nil }

//export mvgo_free
func mvgo_free(p unsafe.Pointer) { C.free(p) }

//export mvgo_release
func mvgo_release(h C.mv_handle) { releaseHandle(uint64(h)) }

//export mvgo_install_signal_logger
func mvgo_install_signal_logger() { guardVoid(installSignalLogger) }

//export mvgo_root_init
func mvgo_root_init() { guardVoid(rootInit) }

//export mvgo_root_cancel
func mvgo_root_cancel() { guardVoid(rootCancel) }

//export mvgo_signals_subscribe
func mvgo_signals_subscribe() { guardVoid(signalsSubscribe) }

//export mvgo_signals_wait
func mvgo_signals_wait() C.int {
	return guardOr(C.int(-1), func() C.int { return C.int(signalsWait()) })
}

//export mvgo_logger_new
func mvgo_logger_new(module C.mv_view, minLevel C.mv_view) C.mv_handle {
	return guardOr(C.mv_handle(0), func() C.mv_handle {
		return C.mv_handle(newHandle(newStderrLogger(goString(module), goString(minLevel))))
	})
}

// loggerOf gives the logger of handle h; 0 means none (the library's no-op logger).
func loggerOf(h C.mv_handle) (waLog.Logger, error) {
	if h == 0 {
		return waLog.Noop, nil
	}
	return lookup[*stderrLogger](uint64(h))
}

//export mvgo_set_device_props_go
func mvgo_set_device_props_go(os C.mv_view, platform C.int32_t, parts *C.uint32_t, n C.size_t) C.mv_err {
	return guard(func() error {
		var ps []uint32
		if n > 0 {
			if parts == nil {
				return errors.New("mvgo: null version parts")
			}
			ps = append(ps, unsafe.Slice((*uint32)(unsafe.Pointer(parts)), int(n))...)
		}
		return setDeviceProps(goString(os), int32(platform), ps)
	})
}

//export mvgo_get_latest_version
func mvgo_get_latest_version(timeoutMs C.int32_t, outDotted *C.mv_str) C.mv_err {
	return result(outDotted, asStr, func() (string, error) { return getLatestVersion(int32(timeoutMs)) })
}

//export mvgo_set_wa_version
func mvgo_set_wa_version(dotted C.mv_view) C.mv_err {
	return guard(func() error { return setWAVersion(goString(dotted)) })
}

//export mvgo_wa_version
func mvgo_wa_version() C.mv_str {
	return guardOr(C.mv_str{}, func() C.mv_str { return cStr(store.GetWAVersion().String()) })
}

//export mvgo_container_open
func mvgo_container_open(dialect C.mv_view, dsn C.mv_view, logger C.mv_handle, out *C.mv_handle) C.mv_err {
	return result(out, asHandle, func() (any, error) {
		log, err := loggerOf(logger)
		if err != nil {
			return nil, err
		}
		return sqlstore.New(root(), goString(dialect), goString(dsn), log)
	})
}

//export mvgo_container_close
func mvgo_container_close(h C.mv_handle) C.mv_err {
	return use(h, (*sqlstore.Container).Close)
}

//export mvgo_container_first_device
func mvgo_container_first_device(h C.mv_handle, outDevice *C.mv_handle) C.mv_err {
	return result(outDevice, asHandle, on(h, func(c *sqlstore.Container) (any, error) {
		d, err := c.GetFirstDevice(root())
		if err != nil {
			return nil, err
		}
		if d == nil {
			d = c.NewDevice()
		}
		return d, nil
	}))
}

//export mvgo_container_new_device
func mvgo_container_new_device(h C.mv_handle) C.mv_handle {
	return useOr(h, C.mv_handle(0), func(c *sqlstore.Container) C.mv_handle {
		return C.mv_handle(newHandle(c.NewDevice()))
	})
}

//export mvgo_device_json
func mvgo_device_json(h C.mv_handle) C.mv_str {
	return useOr(h, C.mv_str{}, func(d *store.Device) C.mv_str {
		s, _ := asJSON(deviceInfo(d))
		return s
	})
}

//export mvgo_client_new
func mvgo_client_new(device C.mv_handle, logger C.mv_handle, out *C.mv_handle) C.mv_err {
	return result(out, asHandle, on(device, func(d *store.Device) (any, error) {
		log, err := loggerOf(logger)
		if err != nil {
			return nil, err
		}
		return whatsmeow.NewClient(d, log), nil
	}))
}

//export mvgo_set_event_callback
func mvgo_set_event_callback(fn C.mv_event_fn, release C.mv_release_fn) {
	guardVoid(func() { setEventFns(fn, release) })
}

//export mvgo_client_subscribe
func mvgo_client_subscribe(client C.mv_handle, user unsafe.Pointer, eventMask C.uint32_t, outSub *C.mv_handle) C.mv_err {
	return result(outSub, asHandle, on(client, func(cli *whatsmeow.Client) (any, error) {
		mask := uint32(eventMask)
		emit := func(kind uint32, b []byte) { emitEvent(user, kind, b) }
		return subscribe(cli, mask, emit, func() { releaseUser(user) }), nil
	}))
}

//export mvgo_unsubscribe
func mvgo_unsubscribe(sub C.mv_handle) {
	useIfValid(sub, func(s *subscription) {
		releaseHandle(uint64(sub))
		s.end()
	})
}

//export mvgo_client_connect
func mvgo_client_connect(client C.mv_handle) C.mv_err {
	return use(client, (*whatsmeow.Client).Connect)
}

//export mvgo_client_disconnect
func mvgo_client_disconnect(client C.mv_handle) {
	useIfValid(client, (*whatsmeow.Client).Disconnect)
}

//export mvgo_client_logout
func mvgo_client_logout(client C.mv_handle) C.mv_err {
	return use(client, func(cli *whatsmeow.Client) error { return cli.Logout(root()) })
}

//export mvgo_qr_open
func mvgo_qr_open(client C.mv_handle, outQr *C.mv_handle) C.mv_err {
	return result(outQr, asHandle, on(client, func(cli *whatsmeow.Client) (any, error) {
		ctx, cancel := context.WithCancel(context.Background())
		ch, err := cli.GetQRChannel(ctx)
		if err != nil {
			cancel()
			return nil, err
		}
		return newQRForwarder(ch, cancel, ownIdentityOf(cli)), nil
	}))
}

//export mvgo_qr_next
func mvgo_qr_next(qr C.mv_handle, timeoutMs C.int32_t, outItemJSON *C.mv_str) C.int {
	return useOr(qr, C.int(qrClosed), func(q *qrForwarder) C.int {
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
	})
}

//export mvgo_qr_cancel
func mvgo_qr_cancel(qr C.mv_handle) {
	useIfValid(qr, (*qrForwarder).cancel)
}

//export mvgo_parse_jid
func mvgo_parse_jid(text C.mv_view, outJidJSON *C.mv_str) C.mv_err {
	return result(outJidJSON, asJSON, func() (any, error) {
		jid, err := types.ParseJID(goString(text))
		if err != nil {
			return nil, err
		}
		return projectJID(jid), nil
	})
}

//export mvgo_get_all_contacts
func mvgo_get_all_contacts(client C.mv_handle, outJSON *C.mv_str) C.mv_err {
	return result(outJSON, asJSON, on(client, func(cli *whatsmeow.Client) (any, error) {
		contacts, err := cli.Store.Contacts.GetAllContacts(root())
		if err != nil {
			return nil, err
		}
		return projectContacts(contacts), nil
	}))
}

//export mvgo_get_joined_groups
func mvgo_get_joined_groups(client C.mv_handle, outJSON *C.mv_str) C.mv_err {
	return result(outJSON, asJSON, on(client, func(cli *whatsmeow.Client) (any, error) {
		groups, err := cli.GetJoinedGroups(root())
		if err != nil {
			return nil, err
		}
		return projectGroups(groups), nil
	}))
}

//export mvgo_get_pn_for_lid
func mvgo_get_pn_for_lid(client C.mv_handle, lid C.mv_view, outJidJSON *C.mv_str) C.mv_err {
	return result(outJidJSON, asJSON, on(client, func(cli *whatsmeow.Client) (any, error) {
		jid, err := types.ParseJID(goString(lid))
		if err != nil {
			return nil, err
		}
		pn, err := cli.Store.LIDs.GetPNForLID(root(), jid)
		if err != nil {
			return nil, err
		}
		return projectJID(pn), nil
	}))
}

//export mvgo_get_profile_picture_info
func mvgo_get_profile_picture_info(client C.mv_handle, jidText C.mv_view, outJSON *C.mv_str) C.mv_err {
	return result(outJSON, asJSON, on(client, func(cli *whatsmeow.Client) (any, error) {
		jid, err := types.ParseJID(goString(jidText))
		if err != nil {
			return nil, err
		}
		info, err := cli.GetProfilePictureInfo(root(), jid, &whatsmeow.GetProfilePictureParams{})
		if err != nil || info == nil {
			return nil, err // no info encodes as JSON null
		}
		return pictureJSON{URL: info.URL}, nil
	}))
}
