package main

import (
	"bytes"
	"testing"
	"time"

	"golang.org/x/sys/unix"
)

// A line much larger than a pipe holds, written to a non-blocking end whose reader starts late,
// arrives whole.
func TestFdWriterNonBlocking(t *testing.T) {
	var fds [2]int
	if err := unix.Pipe2(fds[:], unix.O_CLOEXEC); err != nil {
		t.Fatal(err)
	}
	defer unix.Close(fds[0])
	if err := unix.SetNonblock(fds[1], true); err != nil {
		t.Fatal(err)
	}
	line := append(bytes.Repeat([]byte("x"), 1<<20), '\n')
	got := make(chan []byte)
	go func() {
		time.Sleep(300 * time.Millisecond)
		var all []byte
		buf := make([]byte, 1<<16)
		for {
			n, err := unix.Read(fds[0], buf)
			if n <= 0 || err != nil {
				break
			}
			all = append(all, buf[:n]...)
		}
		got <- all
	}()
	n, err := fdWriter(fds[1]).Write(line)
	unix.Close(fds[1])
	if n != len(line) || err != nil {
		t.Errorf("Write = %d, %v; want %d, nil", n, err, len(line))
	}
	if all := <-got; !bytes.Equal(all, line) {
		t.Errorf("read %d bytes, want the %d written", len(all), len(line))
	}
}
