package main

import (
	"fmt"
	"io"
	"strings"
	"time"

	"go.mau.fi/libsignal/logger"
	waLog "go.mau.fi/whatsmeow/util/log"
)

// stderrLogger is the chat library's logger: one line "%s [%s %s] %s\n" (local time of day with
// truncated milliseconds, module, level as given, text) per call at or above min, in one write.
// It never changes after creation; Sub derives a new one.
type stderrLogger struct {
	mod string
	min int
	out io.Writer        // stderrWriter in the program
	now func() time.Time // time.Now in the program
}

var _ waLog.Logger = (*stderrLogger)(nil)

func newStderrLogger(module, minLevel string) *stderrLogger {
	return &stderrLogger{mod: module, min: levelToInt(minLevel), out: stderrWriter, now: time.Now}
}

// levelToInt maps a level name, upper-cased first, to its number; anything else is -1.
func levelToInt(level string) int {
	switch strings.ToUpper(level) {
	case "DEBUG":
		return 0
	case "INFO":
		return 1
	case "WARN":
		return 2
	case "ERROR":
		return 3
	}
	return -1
}

func (s *stderrLogger) outputf(level, msg string, args ...any) {
	if levelToInt(level) < s.min {
		return // the format is not even applied
	}
	line := fmt.Sprintf("%s [%s %s] %s\n", s.now().Format("15:04:05.000"), s.mod, level,
		fmt.Sprintf(msg, args...))
	_, _ = io.WriteString(s.out, line)
}

func (s *stderrLogger) Debugf(msg string, args ...any) { s.outputf("DEBUG", msg, args...) }
func (s *stderrLogger) Errorf(msg string, args ...any) { s.outputf("ERROR", msg, args...) }
func (s *stderrLogger) Infof(msg string, args ...any)  { s.outputf("INFO", msg, args...) }
func (s *stderrLogger) Warnf(msg string, args ...any)  { s.outputf("WARN", msg, args...) }

func (s *stderrLogger) Sub(module string) waLog.Logger {
	return &stderrLogger{mod: s.mod + "/" + module, min: s.min, out: s.out, now: s.now}
}

// signalLogger is the Signal-protocol library's process-wide logger: warnings and errors go to
// standard error in one write each, debug lines are dropped.
type signalLogger struct {
	out io.Writer
}

var _ logger.Loggable = signalLogger{}

func (signalLogger) Debug(caller, message string) {}

func (l signalLogger) Warning(caller, message string) {
	_, _ = io.WriteString(l.out, "[libsignal WARN "+caller+"] "+message+"\n")
}

func (l signalLogger) Error(caller, message string) {
	_, _ = io.WriteString(l.out, "[libsignal ERROR "+caller+"] "+message+"\n")
}

// Info and Configure only complete the interface; the library never calls them.
func (signalLogger) Info(caller, message string) {}
func (signalLogger) Configure(settings string)   {}

// installSignalLogger replaces libsignal's default logger, which prints to standard output.
func installSignalLogger() {
	var l logger.Loggable = signalLogger{out: stderrWriter}
	logger.Setup(&l)
}
