package main

import (
	"path/filepath"
	"testing"
	"time"

	"go.mau.fi/whatsmeow"
	"go.mau.fi/whatsmeow/store/sqlstore"
	waLog "go.mau.fi/whatsmeow/util/log"
)

// Ending a subscription takes its handler off the client and only then releases it, once.
func TestSubscriptionEndRemovesTheHandlerThenReleases(t *testing.T) {
	dsn := "file:" + filepath.Join(t.TempDir(), "pairing-x.db") + "?_foreign_keys=on"
	c, err := sqlstore.New(root(), "sqlite3", dsn, waLog.Noop)
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	cli := whatsmeow.NewClient(c.NewDevice(), waLog.Noop)

	released := make(chan struct{}, 2)
	s := subscribe(cli, evMessage, func(uint32, []byte) {}, func() { released <- struct{}{} })
	s.end()
	s.end()
	select {
	case <-released:
	case <-time.After(5 * time.Second):
		t.Fatal("not released after end")
	}
	if cli.RemoveEventHandler(s.id) {
		t.Error("the handler was still registered when it was released")
	}
	select {
	case <-released:
		t.Error("released twice")
	case <-time.After(50 * time.Millisecond):
	}
}
