package main

import (
	"strings"
	"testing"
	"time"
)

// spyWriter records each Write call separately.
type spyWriter struct{ writes []string }

func (w *spyWriter) Write(p []byte) (int, error) {
	w.writes = append(w.writes, string(p))
	return len(p), nil
}

// spyArg fails the test when it is formatted.
type spyArg struct{ t *testing.T }

func (a spyArg) String() string { a.t.Error("argument formatted below the minimum level"); return "" }

func testLogger(min string) (*stderrLogger, *spyWriter) {
	w := &spyWriter{}
	l := newStderrLogger("tirvo-wa", min)
	l.out = w
	l.now = func() time.Time { return time.Date(2024, 3, 5, 9, 5, 7, 42_999_999, time.Local) }
	return l, w
}

func TestStderrLogger(t *testing.T) {
	for _, min := range []string{"WARN", "warn", "Warn"} {
		l, w := testLogger(min)
		l.Debugf("d %v", spyArg{t})
		l.Infof("i %v", spyArg{t})
		l.Warnf("x=%d", 5)
		l.Errorf("e=%s", "boom")
		want := []string{"09:05:07.042 [tirvo-wa WARN] x=5\n", "09:05:07.042 [tirvo-wa ERROR] e=boom\n"}
		if strings.Join(w.writes, "|") != strings.Join(want, "|") {
			t.Errorf("min %q: writes %q, want %q", min, w.writes, want)
		}
	}
}

func TestStderrLoggerSub(t *testing.T) {
	l, w := testLogger("WARN")
	l.Sub("A").Sub("B").Errorf("x")
	l.Sub("X").Warnf("y")
	l.Warnf("z")
	want := []string{
		"09:05:07.042 [tirvo-wa/A/B ERROR] x\n",
		"09:05:07.042 [tirvo-wa/X WARN] y\n",
		"09:05:07.042 [tirvo-wa WARN] z\n",
	}
	if strings.Join(w.writes, "|") != strings.Join(want, "|") {
		t.Errorf("writes %q, want %q", w.writes, want)
	}
	l.Sub("A").Infof("dropped %v", spyArg{t})
	if len(w.writes) != 3 {
		t.Errorf("sub-logger ignored the minimum: %q", w.writes)
	}
}

func TestStderrLoggerUnknownMinimumWritesAll(t *testing.T) {
	for _, min := range []string{"TRACE", ""} {
		l, w := testLogger(min)
		l.Debugf("a")
		l.Infof("b")
		if len(w.writes) != 2 || w.writes[0] != "09:05:07.042 [tirvo-wa DEBUG] a\n" {
			t.Errorf("min %q: writes %q", min, w.writes)
		}
	}
}

func TestSignalLogger(t *testing.T) {
	w := &spyWriter{}
	l := signalLogger{out: w}
	l.Debug("c:0", "dropped")
	l.Warning("c:1", "m")
	l.Error("File.go:12", "bad")
	want := []string{"[libsignal WARN c:1] m\n", "[libsignal ERROR File.go:12] bad\n"}
	if strings.Join(w.writes, "|") != strings.Join(want, "|") {
		t.Errorf("writes %q, want %q", w.writes, want)
	}
}
