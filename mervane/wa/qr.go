package main

import (
	"context"
	"encoding/json"
	"sync"
	"time"

	"go.mau.fi/whatsmeow"
)

// qrItemJSON is the item payload of mvgo_qr_next.
type qrItemJSON struct {
	Event     string `json:"event"`
	Code      string `json:"code"`
	Error     string `json:"error"`
	HasOwnJID bool   `json:"has_own_jid"`
	OwnUser   string `json:"own_user"`
	PushName  string `json:"push_name"`
}

// ownIdentity reads the client's own JID user part and push name from its store.
type ownIdentity func() (hasJID bool, user, pushName string)

// qrForwarder drains the library's QR channel into a queue of its own, so the library never
// blocks on a full channel, and lets next wait on that queue or on cancel. The library does not
// always close its channel when the QR context is cancelled (before the first code it never
// does), so cancel ends next and the draining goroutine by itself: from then on next answers
// qrClosed. After the library closed its channel, the queued items are still delivered, then
// qrClosed.
type qrForwarder struct {
	cancelCtx context.CancelFunc
	stop      chan struct{} // closed by cancel; ends forward

	mu        sync.Mutex
	items     [][]byte
	libClosed bool
	cancelled bool
	changed   chan struct{} // closed and replaced on every change
}

func newQRForwarder(ch <-chan whatsmeow.QRChannelItem, cancel context.CancelFunc, own ownIdentity) *qrForwarder {
	q := &qrForwarder{cancelCtx: cancel, stop: make(chan struct{}), changed: make(chan struct{})}
	go q.forward(ch, own)
	return q
}

// signalLocked wakes every waiter; q.mu must be held.
func (q *qrForwarder) signalLocked() {
	close(q.changed)
	q.changed = make(chan struct{})
}

// forward runs until the library closes its channel or cancel is called. It must not outlive a
// cancel: parked on a channel that the library never closes, it would keep the client (through
// own) and everything the client holds reachable for the rest of the process. Every cancel comes
// with the client disconnected or never connected, so the library sends at most a final item
// afterwards, which its channel's buffer (8 items) takes without a reader.
func (q *qrForwarder) forward(ch <-chan whatsmeow.QRChannelItem, own ownIdentity) {
	for {
		var it whatsmeow.QRChannelItem
		var open bool
		select {
		case it, open = <-ch:
		case <-q.stop:
			return
		}
		if !open {
			break
		}
		item := qrItemJSON{Event: it.Event, Code: it.Code}
		if it.Error != nil {
			item.Error = it.Error.Error()
		}
		if it.Event == whatsmeow.QRChannelSuccess.Event && own != nil {
			item.HasOwnJID, item.OwnUser, item.PushName = own()
		}
		b, err := json.Marshal(item)
		if err != nil {
			continue
		}
		q.mu.Lock()
		if !q.cancelled {
			q.items = append(q.items, b)
			q.signalLocked()
		}
		q.mu.Unlock()
	}
	q.mu.Lock()
	q.libClosed = true
	q.signalLocked()
	q.mu.Unlock()
}

// next waits for the next item; timeout < 0 waits forever.
func (q *qrForwarder) next(timeout time.Duration) (int, []byte) {
	var expired <-chan time.Time
	if timeout >= 0 {
		t := time.NewTimer(timeout)
		defer t.Stop()
		expired = t.C
	}
	for {
		q.mu.Lock()
		if q.cancelled {
			q.mu.Unlock()
			return qrClosed, nil
		}
		if len(q.items) > 0 {
			b := q.items[0]
			q.items[0] = nil
			q.items = q.items[1:]
			q.mu.Unlock()
			return qrItem, b
		}
		if q.libClosed {
			q.mu.Unlock()
			return qrClosed, nil
		}
		changed := q.changed
		q.mu.Unlock()
		select {
		case <-changed:
		case <-expired:
			return qrTimeout, nil
		}
	}
}

// cancel cancels the QR context and wakes next; idempotent.
func (q *qrForwarder) cancel() {
	q.cancelCtx()
	q.mu.Lock()
	if !q.cancelled {
		q.cancelled = true
		q.items = nil
		close(q.stop)
		q.signalLocked()
	}
	q.mu.Unlock()
}
