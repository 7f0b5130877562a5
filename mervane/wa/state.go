package main

import (
	"context"
	"errors"
	"fmt"
	"os"
	"os/signal"
	"runtime/cgo"
	"sync"
	"syscall"
	"time"

	"go.mau.fi/whatsmeow"
	"go.mau.fi/whatsmeow/proto/waCompanionReg"
	"go.mau.fi/whatsmeow/store"
	"google.golang.org/protobuf/proto"
)

// The root context: created by mvgo_root_init, cancelled by mvgo_root_cancel. Before
// mvgo_root_init it is context.Background().
var (
	rootMu       sync.Mutex
	rootCtx      = context.Background()
	rootCancelFn context.CancelFunc
)

func root() context.Context {
	rootMu.Lock()
	defer rootMu.Unlock()
	return rootCtx
}

func rootInit() {
	ctx, cancel := context.WithCancel(context.Background())
	rootMu.Lock()
	old := rootCancelFn
	rootCtx, rootCancelFn = ctx, cancel
	rootMu.Unlock()
	if old != nil {
		old()
	}
}

func rootCancel() {
	rootMu.Lock()
	cancel := rootCancelFn
	rootMu.Unlock()
	if cancel != nil {
		cancel()
	}
}

// Signals: SIGTERM and SIGINT reach Go only after signalsSubscribe; until then the inherited
// action applies. signalsWait blocks until one arrives.
var sigCh = make(chan os.Signal, 1)

func signalsSubscribe() { signal.Notify(sigCh, syscall.SIGTERM, syscall.SIGINT) }

func signalsWait() int {
	s := <-sigCh
	if n, ok := s.(syscall.Signal); ok {
		return int(n)
	}
	return -1
}

// Handles: runtime/cgo handles on *stderrLogger, *sqlstore.Container, *store.Device,
// *whatsmeow.Client, *subscription and *qrForwarder.
var errInvalidHandle = errors.New("mvgo: invalid handle")

func lookup[T any](h uint64) (v T, err error) {
	if h == 0 {
		return v, errInvalidHandle
	}
	defer func() {
		if recover() != nil { // cgo.Handle.Value panics on an unknown or released handle
			err = errInvalidHandle
		}
	}()
	x, ok := cgo.Handle(h).Value().(T)
	if !ok {
		return v, fmt.Errorf("mvgo: handle %d is not a %T", h, v)
	}
	return x, nil
}

func newHandle(v any) uint64 { return uint64(cgo.NewHandle(v)) }

func releaseHandle(h uint64) {
	if h == 0 {
		return
	}
	defer func() { _ = recover() }()
	cgo.Handle(h).Delete()
}

// setDeviceProps sets the process-wide linked-device identity in place, keeping the rest of
// store.DeviceProps (its history-sync config).
func setDeviceProps(osName string, platform int32, parts []uint32) error {
	if _, ok := waCompanionReg.DeviceProps_PlatformType_name[platform]; !ok {
		return fmt.Errorf("unknown platform type %d", platform)
	}
	if len(parts) < 1 || len(parts) > 5 {
		return fmt.Errorf("a version has 1 to 5 parts, not %d", len(parts))
	}
	v := &waCompanionReg.DeviceProps_AppVersion{}
	fields := []**uint32{&v.Primary, &v.Secondary, &v.Tertiary, &v.Quaternary, &v.Quinary}
	for i, p := range parts {
		*fields[i] = proto.Uint32(p)
	}
	store.DeviceProps.Os = proto.String(osName)
	store.DeviceProps.PlatformType = waCompanionReg.DeviceProps_PlatformType(platform).Enum()
	store.DeviceProps.Version = v
	return nil
}

// getLatestVersion asks the service for the current web-client version with a context that
// expires timeoutMs after the call (none when timeoutMs <= 0) and the default HTTP client.
func getLatestVersion(timeoutMs int32) (string, error) {
	ctx := root()
	if timeoutMs > 0 {
		var cancel context.CancelFunc
		ctx, cancel = context.WithTimeout(ctx, time.Duration(timeoutMs)*time.Millisecond)
		defer cancel()
	}
	v, err := whatsmeow.GetLatestVersion(ctx, nil)
	if err != nil {
		return "", err
	}
	return v.String(), nil
}

func setWAVersion(dotted string) error {
	v, err := store.ParseVersion(dotted)
	if err != nil {
		return err
	}
	store.SetWAVersion(v)
	return nil
}

// deviceInfo is the device JSON of mvgo.h.
func deviceInfo(d *store.Device) deviceJSON {
	out := deviceJSON{PushName: d.PushName}
	if d.ID != nil {
		j := projectJID(*d.ID)
		out.JID = &j
	}
	return out
}

// ownIdentityOf reads a client's own JID user part and push name, for a QR "success" item.
func ownIdentityOf(cli *whatsmeow.Client) ownIdentity {
	return func() (bool, string, string) {
		if cli.Store == nil || cli.Store.ID == nil {
			return false, "", ""
		}
		return true, cli.Store.ID.User, cli.Store.PushName
	}
}
