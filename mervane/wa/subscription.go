package main

import (
	"sync"

	"go.mau.fi/whatsmeow"
)

// subscription is one event handler that the C side registered on a client. The client holds it
// only through its handler list, so once it is ended and its handle released, nothing of the C
// side keeps the client, its device or its store reachable.
type subscription struct {
	cli     *whatsmeow.Client
	id      uint32
	release func()
	once    sync.Once
}

// subscribe registers a handler on cli that passes the events whose kind bit is in mask to emit.
// release runs once, after end, when emit can no longer be called.
func subscribe(cli *whatsmeow.Client, mask uint32, emit func(kind uint32, b []byte), release func()) *subscription {
	id := cli.AddEventHandler(func(evt any) {
		if kind, b, ok := eventJSON(evt, mask); ok {
			emit(kind, b)
		}
	})
	return &subscription{cli: cli, id: id, release: release}
}

// end takes the handler off its client and then runs release; it returns at once. The removal
// runs on a goroutine of its own: RemoveEventHandler waits for every dispatch in flight (they hold
// the handler list's read lock), and end may be called from inside such a dispatch.
func (s *subscription) end() {
	s.once.Do(func() {
		go func() {
			s.cli.RemoveEventHandler(s.id)
			s.release()
		}()
	})
}
