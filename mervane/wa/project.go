package main

import (
	"encoding/json"
	"fmt"

	"go.mau.fi/whatsmeow/proto/waE2E"
	"go.mau.fi/whatsmeow/types"
	"go.mau.fi/whatsmeow/types/events"
)

// jidJSON is J of mvgo.h.
type jidJSON struct {
	Text   string `json:"text"`
	User   string `json:"user"`
	Server string `json:"server"`
}

func projectJID(j types.JID) jidJSON {
	return jidJSON{Text: j.String(), User: j.User, Server: j.Server}
}

type textJSON struct {
	Text string `json:"text"`
}
type captionJSON struct {
	Caption string `json:"caption"`
}
type audioJSON struct {
	PTT bool `json:"ptt"`
}
type documentJSON struct {
	Caption  string `json:"caption"`
	FileName string `json:"file_name"`
}
type nameJSON struct {
	Name string `json:"name"`
}
type emptyJSON struct{}

// contentJSON is C of mvgo.h: a member is present iff the message record's top-level field is
// set. Wrappers (ephemeral, view-once, document-with-caption...) and poll versions 2 and 3 are not
// projected.
type contentJSON struct {
	Conversation *string       `json:"conversation,omitempty"`
	ExtendedText *textJSON     `json:"extended_text,omitempty"`
	Image        *captionJSON  `json:"image,omitempty"`
	Video        *captionJSON  `json:"video,omitempty"`
	Audio        *audioJSON    `json:"audio,omitempty"`
	Document     *documentJSON `json:"document,omitempty"`
	Sticker      *emptyJSON    `json:"sticker,omitempty"`
	Contact      *emptyJSON    `json:"contact,omitempty"`
	Location     *emptyJSON    `json:"location,omitempty"`
	Reaction     *textJSON     `json:"reaction,omitempty"`
	PollCreation *nameJSON     `json:"poll_creation,omitempty"`
}

func projectContent(m *waE2E.Message) *contentJSON {
	if m == nil {
		return nil
	}
	c := &contentJSON{}
	if m.Conversation != nil {
		s := m.GetConversation()
		c.Conversation = &s
	}
	if x := m.GetExtendedTextMessage(); x != nil {
		c.ExtendedText = &textJSON{Text: x.GetText()}
	}
	if x := m.GetImageMessage(); x != nil {
		c.Image = &captionJSON{Caption: x.GetCaption()}
	}
	if x := m.GetVideoMessage(); x != nil {
		c.Video = &captionJSON{Caption: x.GetCaption()}
	}
	if x := m.GetAudioMessage(); x != nil {
		c.Audio = &audioJSON{PTT: x.GetPTT()}
	}
	if x := m.GetDocumentMessage(); x != nil {
		c.Document = &documentJSON{Caption: x.GetCaption(), FileName: x.GetFileName()}
	}
	if m.GetStickerMessage() != nil {
		c.Sticker = &emptyJSON{}
	}
	if m.GetContactMessage() != nil {
		c.Contact = &emptyJSON{}
	}
	if m.GetLocationMessage() != nil {
		c.Location = &emptyJSON{}
	}
	if x := m.GetReactionMessage(); x != nil {
		c.Reaction = &textJSON{Text: x.GetText()}
	}
	if x := m.GetPollCreationMessage(); x != nil {
		c.PollCreation = &nameJSON{Name: x.GetName()}
	}
	return c
}

type messageJSON struct {
	ID     string       `json:"id"`
	Chat   jidJSON      `json:"chat"`
	Sender jidJSON      `json:"sender"`
	FromMe bool         `json:"from_me"`
	TS     int64        `json:"ts"`
	Msg    *contentJSON `json:"msg"`
}

type historyEntryJSON struct {
	KeyID       string       `json:"key_id"`
	FromMe      bool         `json:"from_me"`
	TS          uint64       `json:"ts"`
	Participant string       `json:"participant"`
	Msg         *contentJSON `json:"msg"`
}

type historyConversationJSON struct {
	ID       string             `json:"id"`
	Messages []historyEntryJSON `json:"messages"`
}

type historySyncJSON struct {
	HasData       bool                      `json:"has_data"`
	SyncType      string                    `json:"sync_type"`
	Conversations []historyConversationJSON `json:"conversations"`
}

type temporaryBanJSON struct {
	Code   string `json:"code"`
	Expire string `json:"expire"`
	Text   string `json:"text"`
}

type pairSuccessJSON struct {
	ID           string `json:"id"`
	Platform     string `json:"platform"`
	BusinessName string `json:"business_name"`
}

type pairErrorJSON struct {
	ID       string `json:"id"`
	Platform string `json:"platform"`
	Error    string `json:"error"`
}

type loggedOutJSON struct {
	OnConnect bool   `json:"on_connect"`
	Reason    string `json:"reason"`
}

type streamErrorJSON struct {
	Code string `json:"code"`
}

type connectFailureJSON struct {
	Reason  string `json:"reason"`
	Message string `json:"message"`
}

// projectMessage projects the unwrapped evt.Message (never RawMessage).
func projectMessage(evt *events.Message) messageJSON {
	return messageJSON{
		ID:     evt.Info.ID,
		Chat:   projectJID(evt.Info.Chat),
		Sender: projectJID(evt.Info.Sender),
		FromMe: evt.Info.IsFromMe,
		TS:     evt.Info.Timestamp.Unix(),
		Msg:    projectContent(evt.Message),
	}
}

// projectHistorySync projects a batch; history messages are raw (not unwrapped). Absent
// conversations and entries keep their place with empty texts.
func projectHistorySync(evt *events.HistorySync) historySyncJSON {
	out := historySyncJSON{
		HasData:       evt.Data != nil,
		SyncType:      evt.Data.GetSyncType().String(),
		Conversations: []historyConversationJSON{},
	}
	for _, conv := range evt.Data.GetConversations() {
		pc := historyConversationJSON{ID: conv.GetID(), Messages: []historyEntryJSON{}}
		for _, entry := range conv.GetMessages() {
			info := entry.GetMessage()
			pc.Messages = append(pc.Messages, historyEntryJSON{
				KeyID:       info.GetKey().GetID(),
				FromMe:      info.GetKey().GetFromMe(),
				TS:          info.GetMessageTimestamp(),
				Participant: info.GetParticipant(),
				Msg:         projectContent(info.GetMessage()),
			})
		}
		out.Conversations = append(out.Conversations, pc)
	}
	return out
}

// projectEvent gives the kind and payload of an event the bridge reads, or ok false.
func projectEvent(raw any) (kind uint32, payload any, ok bool) {
	switch evt := raw.(type) {
	case *events.Message:
		if evt == nil {
			return 0, nil, false
		}
		return evMessage, projectMessage(evt), true
	case *events.HistorySync:
		if evt == nil {
			return 0, nil, false
		}
		return evHistorySync, projectHistorySync(evt), true
	case *events.PairSuccess:
		return evPairSuccess, pairSuccessJSON{ID: evt.ID.String(), Platform: evt.Platform,
			BusinessName: evt.BusinessName}, true
	case *events.PairError:
		return evPairError, pairErrorJSON{ID: evt.ID.String(), Platform: evt.Platform,
			Error: fmt.Sprintf("%v", evt.Error)}, true
	case *events.TemporaryBan:
		return evTemporaryBan, temporaryBanJSON{Code: fmt.Sprintf("%v", evt.Code),
			Expire: fmt.Sprintf("%v", evt.Expire), Text: evt.String()}, true
	case *events.ClientOutdated:
		return evClientOutdated, emptyJSON{}, true
	case *events.QRScannedWithoutMultidevice:
		return evQRNoMultidevice, emptyJSON{}, true
	case *events.LoggedOut:
		return evLoggedOut, loggedOutJSON{OnConnect: evt.OnConnect,
			Reason: fmt.Sprintf("%v", evt.Reason)}, true
	case *events.StreamError:
		return evStreamError, streamErrorJSON{Code: evt.Code}, true
	case *events.Disconnected:
		return evDisconnected, emptyJSON{}, true
	case *events.ConnectFailure:
		return evConnectFailure, connectFailureJSON{Reason: fmt.Sprintf("%v", evt.Reason),
			Message: evt.Message}, true
	}
	return 0, nil, false
}

// eventJSON encodes the event when its kind is in mask.
func eventJSON(raw any, mask uint32) (uint32, []byte, bool) {
	kind, payload, ok := projectEvent(raw)
	if !ok || kind&mask == 0 {
		return 0, nil, false
	}
	b, err := json.Marshal(payload)
	if err != nil {
		return 0, nil, false
	}
	return kind, b, true
}

type deviceJSON struct {
	JID      *jidJSON `json:"jid"`
	PushName string   `json:"push_name"`
}

type contactJSON struct {
	JID          jidJSON `json:"jid"`
	Found        bool    `json:"found"`
	FullName     string  `json:"full_name"`
	PushName     string  `json:"push_name"`
	BusinessName string  `json:"business_name"`
}

func projectContacts(m map[types.JID]types.ContactInfo) []contactJSON {
	out := make([]contactJSON, 0, len(m))
	for jid, c := range m {
		out = append(out, contactJSON{JID: projectJID(jid), Found: c.Found, FullName: c.FullName,
			PushName: c.PushName, BusinessName: c.BusinessName})
	}
	return out
}

type participantJSON struct {
	JID          jidJSON `json:"jid"`
	PhoneNumber  jidJSON `json:"phone_number"`
	LID          jidJSON `json:"lid"`
	IsAdmin      bool    `json:"is_admin"`
	IsSuperAdmin bool    `json:"is_superadmin"`
	DisplayName  string  `json:"display_name"`
}

type groupJSON struct {
	JID          jidJSON           `json:"jid"`
	Name         string            `json:"name"`
	Topic        string            `json:"topic"`
	Participants []participantJSON `json:"participants"`
}

func projectGroups(groups []*types.GroupInfo) []groupJSON {
	out := make([]groupJSON, 0, len(groups))
	for _, g := range groups {
		if g == nil {
			continue
		}
		pg := groupJSON{JID: projectJID(g.JID), Name: g.Name, Topic: g.Topic,
			Participants: make([]participantJSON, 0, len(g.Participants))}
		for _, p := range g.Participants {
			pg.Participants = append(pg.Participants, participantJSON{JID: projectJID(p.JID),
				PhoneNumber: projectJID(p.PhoneNumber), LID: projectJID(p.LID), IsAdmin: p.IsAdmin,
				IsSuperAdmin: p.IsSuperAdmin, DisplayName: p.DisplayName})
		}
		out = append(out, pg)
	}
	return out
}

type pictureJSON struct {
	URL string `json:"url"`
}
