package main

import (
	"encoding/json"
	"testing"
	"time"

	"go.mau.fi/whatsmeow/proto/waCommon"
	"go.mau.fi/whatsmeow/proto/waE2E"
	"go.mau.fi/whatsmeow/proto/waHistorySync"
	"go.mau.fi/whatsmeow/proto/waWeb"
	"go.mau.fi/whatsmeow/types"
	"go.mau.fi/whatsmeow/types/events"
	"google.golang.org/protobuf/proto"
)

func marshal(t *testing.T, v any) string {
	t.Helper()
	b, err := json.Marshal(v)
	if err != nil {
		t.Fatal(err)
	}
	return string(b)
}

func TestProjectContent(t *testing.T) {
	poll := &waE2E.PollCreationMessage{Name: proto.String("Lunch?")}
	cases := []struct {
		name string
		msg  *waE2E.Message
		want string
	}{
		{"absent", nil, `null`},
		{"empty conversation is present", &waE2E.Message{Conversation: proto.String("")}, `{"conversation":""}`},
		{"every kind", &waE2E.Message{
			Conversation:        proto.String("hi"),
			ExtendedTextMessage: &waE2E.ExtendedTextMessage{},
			ImageMessage:        &waE2E.ImageMessage{Caption: proto.String("cap")},
			VideoMessage:        &waE2E.VideoMessage{},
			AudioMessage:        &waE2E.AudioMessage{PTT: proto.Bool(true)},
			DocumentMessage:     &waE2E.DocumentMessage{FileName: proto.String("f.pdf")},
			StickerMessage:      &waE2E.StickerMessage{},
			ContactMessage:      &waE2E.ContactMessage{},
			LocationMessage:     &waE2E.LocationMessage{},
			ReactionMessage:     &waE2E.ReactionMessage{},
			PollCreationMessage: poll,
		}, `{"conversation":"hi","extended_text":{"text":""},"image":{"caption":"cap"},` +
			`"video":{"caption":""},"audio":{"ptt":true},"document":{"caption":"","file_name":"f.pdf"},` +
			`"sticker":{},"contact":{},"location":{},"reaction":{"text":""},"poll_creation":{"name":"Lunch?"}}`},
		{"wrappers and later polls are not projected", &waE2E.Message{
			EphemeralMessage:      &waE2E.FutureProofMessage{Message: &waE2E.Message{Conversation: proto.String("x")}},
			ViewOnceMessage:       &waE2E.FutureProofMessage{Message: &waE2E.Message{ImageMessage: &waE2E.ImageMessage{}}},
			PollCreationMessageV2: poll,
			PollCreationMessageV3: poll,
			ProtocolMessage:       &waE2E.ProtocolMessage{},
		}, `{}`},
	}
	for _, c := range cases {
		if got := marshal(t, projectContent(c.msg)); got != c.want {
			t.Errorf("%s: got %s, want %s", c.name, got, c.want)
		}
	}
}

func TestProjectMessage(t *testing.T) {
	zone := time.FixedZone("UTC+2", 2*3600)
	evt := &events.Message{
		Info: types.MessageInfo{
			MessageSource: types.MessageSource{
				Chat:     types.NewJID("123", types.GroupServer),
				Sender:   types.JID{User: "491511234", Device: 12, Server: types.DefaultUserServer},
				IsFromMe: false,
			},
			ID:        "MSG1",
			Timestamp: time.Date(2024, 3, 5, 9, 8, 9, 0, zone),
		},
		Message:    &waE2E.Message{Conversation: proto.String("unwrapped")},
		RawMessage: &waE2E.Message{EphemeralMessage: &waE2E.FutureProofMessage{}},
	}
	kind, b, ok := eventJSON(evt, evMessage|evHistorySync)
	want := `{"id":"MSG1","chat":{"text":"123@g.us","user":"123","server":"g.us"},` +
		`"sender":{"text":"491511234:12@s.whatsapp.net","user":"491511234","server":"s.whatsapp.net"},` +
		`"from_me":false,"ts":1709622489,"msg":{"conversation":"unwrapped"}}`
	if !ok || kind != evMessage || string(b) != want {
		t.Errorf("got %d %s, want %s", kind, b, want)
	}
	if _, _, ok := eventJSON(evt, evPairSuccess|evHistorySync); ok {
		t.Error("a kind outside the mask was forwarded")
	}
}

func TestProjectHistorySync(t *testing.T) {
	entry := func(id string, ts uint64, caption string) *waHistorySync.HistorySyncMsg {
		return &waHistorySync.HistorySyncMsg{Message: &waWeb.WebMessageInfo{
			Key:              &waCommon.MessageKey{ID: proto.String(id), FromMe: proto.Bool(true)},
			MessageTimestamp: proto.Uint64(ts),
			Participant:      proto.String("p@s.whatsapp.net"),
			Message:          &waE2E.Message{ImageMessage: &waE2E.ImageMessage{Caption: proto.String(caption)}},
		}}
	}
	evt := &events.HistorySync{Data: &waHistorySync.HistorySync{
		SyncType: waHistorySync.HistorySync_RECENT.Enum(),
		Conversations: []*waHistorySync.Conversation{
			{ID: proto.String("1@g.us"), Messages: []*waHistorySync.HistorySyncMsg{
				entry("A", 18446744073709551615, "bad \xff byte"),
				nil,
				{Message: &waWeb.WebMessageInfo{}},
				entry("B", 1, "ok"),
			}},
			nil,
		},
	}}
	kind, b, ok := eventJSON(evt, evHistorySync)
	want := `{"has_data":true,"sync_type":"RECENT","conversations":[{"id":"1@g.us","messages":[` +
		`{"key_id":"A","from_me":true,"ts":18446744073709551615,"participant":"p@s.whatsapp.net","msg":{"image":{"caption":"bad \ufffd byte"}}},` +
		`{"key_id":"","from_me":false,"ts":0,"participant":"","msg":null},` +
		`{"key_id":"","from_me":false,"ts":0,"participant":"","msg":null},` +
		`{"key_id":"B","from_me":true,"ts":1,"participant":"p@s.whatsapp.net","msg":{"image":{"caption":"ok"}}}]},` +
		`{"id":"","messages":[]}]}`
	if !ok || kind != evHistorySync || string(b) != want {
		t.Errorf("got %d %s\nwant %s", kind, b, want)
	}
	if got := marshal(t, projectHistorySync(&events.HistorySync{})); got !=
		`{"has_data":false,"sync_type":"INITIAL_BOOTSTRAP","conversations":[]}` {
		t.Errorf("no data: %s", got)
	}
}
