package main

import (
	"path/filepath"
	"testing"

	"go.mau.fi/whatsmeow/store/sqlstore"
	waLog "go.mau.fi/whatsmeow/util/log"
)

// An empty store opened through the real sqlstore (system SQLite) has no own JID.
func TestEmptyStoreHasNoOwnJID(t *testing.T) {
	dsn := "file:" + filepath.Join(t.TempDir(), "+1.db") + "?_foreign_keys=on"
	c, err := sqlstore.New(root(), "sqlite3", dsn, waLog.Noop)
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	d, err := c.GetFirstDevice(root())
	if err != nil {
		t.Fatal(err)
	}
	if got := marshal(t, deviceInfo(d)); got != `{"jid":null,"push_name":""}` {
		t.Errorf("device = %s", got)
	}
}
