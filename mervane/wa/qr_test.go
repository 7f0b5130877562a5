package main

import (
	"context"
	"fmt"
	"runtime"
	"testing"
	"time"

	"go.mau.fi/whatsmeow"
)

func TestQRForwarderCancelBeforeAnyCode(t *testing.T) {
	ch := make(chan whatsmeow.QRChannelItem, 8) // never closed, as the library does
	ctx, cancel := context.WithCancel(context.Background())
	q := newQRForwarder(ch, cancel, nil)
	done := make(chan int, 1)
	go func() { s, _ := q.next(-1); done <- s }()
	time.Sleep(20 * time.Millisecond)
	q.cancel()
	select {
	case s := <-done:
		if s != qrClosed {
			t.Fatalf("next after cancel = %d, want closed", s)
		}
	case <-time.After(5 * time.Second):
		t.Fatal("next hangs after cancel")
	}
	if ctx.Err() == nil {
		t.Error("the QR context was not cancelled")
	}
	ch <- whatsmeow.QRChannelItem{Event: "code", Code: "late"}
	for i := 0; i < 2; i++ {
		if s, _ := q.next(time.Second); s != qrClosed {
			t.Errorf("later next = %d, want closed", s)
		}
	}
}

func TestQRForwarderDrainsAndDelivers(t *testing.T) {
	ch := make(chan whatsmeow.QRChannelItem, 8)
	own := func() (bool, string, string) { return true, "15551234567", "Ann" }
	q := newQRForwarder(ch, func() {}, own)
	if s, _ := q.next(10 * time.Millisecond); s != qrTimeout {
		t.Errorf("empty next = %d, want timeout", s)
	}
	// More items than the library's buffer: the forwarder must drain without a reader.
	for i := 0; i < 20; i++ {
		select {
		case ch <- whatsmeow.QRChannelItem{Event: "code", Code: fmt.Sprint("c", i)}:
		case <-time.After(5 * time.Second):
			t.Fatal("the forwarder does not drain the library channel")
		}
	}
	ch <- whatsmeow.QRChannelItem{Event: "success"}
	close(ch)
	for i := 0; i < 20; i++ {
		s, b := q.next(time.Second)
		if want := fmt.Sprintf(`{"event":"code","code":"c%d","error":"","has_own_jid":false,"own_user":"","push_name":""}`, i); s != qrItem || string(b) != want {
			t.Fatalf("item %d = %d %s", i, s, b)
		}
	}
	s, b := q.next(time.Second)
	if want := `{"event":"success","code":"","error":"","has_own_jid":true,"own_user":"15551234567","push_name":"Ann"}`; s != qrItem || string(b) != want {
		t.Errorf("success = %d %s", s, b)
	}
	if s, _ := q.next(time.Second); s != qrClosed {
		t.Errorf("after close = %d, want closed", s)
	}
}

// A cancel ends the goroutine that drains the library's channel, also when the library never
// closes that channel: a parked forwarder would keep its client reachable for good.
func TestQRForwarderCancelEndsItsGoroutine(t *testing.T) {
	before := runtime.NumGoroutine()
	var qs []*qrForwarder
	for i := 0; i < 50; i++ {
		ch := make(chan whatsmeow.QRChannelItem, 8) // never closed
		qs = append(qs, newQRForwarder(ch, func() {}, nil))
	}
	for _, q := range qs {
		q.cancel()
	}
	deadline := time.Now().Add(5 * time.Second)
	for runtime.NumGoroutine() > before && time.Now().Before(deadline) {
		time.Sleep(5 * time.Millisecond)
	}
	if n := runtime.NumGoroutine(); n > before {
		t.Errorf("%d goroutines after cancelling every forwarder, %d before", n, before)
	}
}
