//go:build mervane_bench

package main

// Exports for the history-sync benchmark only (mervane/bench/history_bench.cpp), built into a
// separate archive with the tag mervane_bench; the program's archive does not have them. They let
// the benchmark hand a client a history-sync batch as the library would, so that the batch takes
// the whole event path: the subscription's projection and encoding, the C callback, the decoding
// on the C++ side and the handler.

/*
#include "mvgo.h"
*/
import "C"

import (
	"strconv"
	"time"

	"go.mau.fi/whatsmeow"
	"go.mau.fi/whatsmeow/proto/waCommon"
	"go.mau.fi/whatsmeow/proto/waE2E"
	"go.mau.fi/whatsmeow/proto/waHistorySync"
	"go.mau.fi/whatsmeow/proto/waWeb"
	"go.mau.fi/whatsmeow/types/events"
	"google.golang.org/protobuf/proto"
)

// syntheticHistorySync is a batch of `conversations` conversations of `per` messages each, as the
// library delivers one: every fifth conversation a group (so authors are written too), every
// third message the account's own, every tenth an image without caption, the rest texts of a
// typical length.
func syntheticHistorySync(conversations, per int) *events.HistorySync {
	data := &waHistorySync.HistorySync{SyncType: waHistorySync.HistorySync_INITIAL_BOOTSTRAP.Enum()}
	for c := 0; c < conversations; c++ {
		id := "49151" + strconv.Itoa(c) + "@s.whatsapp.net"
		if c%5 == 0 {
			id = "1203630" + strconv.Itoa(c) + "@g.us"
		}
		conv := &waHistorySync.Conversation{ID: proto.String(id)}
		for i := 0; i < per; i++ {
			msg := &waE2E.Message{Conversation: proto.String(
				"message " + strconv.Itoa(i) + " of a typical length, say forty chars")}
			if i%10 == 9 {
				msg = &waE2E.Message{ImageMessage: &waE2E.ImageMessage{}}
			}
			conv.Messages = append(conv.Messages, &waHistorySync.HistorySyncMsg{
				Message: &waWeb.WebMessageInfo{
					Key: &waCommon.MessageKey{ID: proto.String("3EB0" + strconv.Itoa(c) + "X" + strconv.Itoa(i)),
						FromMe: proto.Bool(i%3 == 0)},
					MessageTimestamp: proto.Uint64(1709622489 + uint64(i)*60),
					Participant:      proto.String("49170" + strconv.Itoa(i) + "@s.whatsapp.net"),
					Message:          msg,
				}})
		}
		data.Conversations = append(data.Conversations, conv)
	}
	return &events.HistorySync{Data: data}
}

// mvgo_bench_history_sync builds a synthetic batch (above) and returns it as a handle for
// mvgo_bench_dispatch.
//
//export mvgo_bench_history_sync
func mvgo_bench_history_sync(conversations C.int32_t, per C.int32_t) C.mv_handle {
	return guardOr(C.mv_handle(0), func() C.mv_handle {
		return C.mv_handle(newHandle(syntheticHistorySync(int(conversations), int(per))))
	})
}

// mvgo_bench_dispatch hands the event behind handle evt to every event handler of the client, the
// way the library dispatches its own events: on this thread, one handler after the other, all
// done when it returns.
//
//export mvgo_bench_dispatch
func mvgo_bench_dispatch(client C.mv_handle, evt C.mv_handle) C.mv_err {
	return use(client, func(cli *whatsmeow.Client) error {
		e, err := lookup[*events.HistorySync](uint64(evt))
		if err != nil {
			return err
		}
		cli.DangerousInternals().DispatchEvent(e)
		return nil
	})
}

// mvgo_bench_payload projects and encodes the event behind handle evt as a subscription for
// history-sync events does, puts the payload into *out (freed with mvgo_free) and returns the
// nanoseconds that took; -1 when the event gives no payload.
//
//export mvgo_bench_payload
func mvgo_bench_payload(evt C.mv_handle, out *C.mv_str) C.int64_t {
	return guardOr(C.int64_t(-1), func() C.int64_t {
		e, err := lookup[*events.HistorySync](uint64(evt))
		if err != nil || out == nil {
			return -1
		}
		start := time.Now()
		_, b, ok := eventJSON(e, evHistorySync)
		took := time.Since(start)
		if !ok {
			return -1
		}
		*out = cBytes(b)
		return C.int64_t(took.Nanoseconds())
	})
}
