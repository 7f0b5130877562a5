package main

import "golang.org/x/sys/unix"

// fdWriter writes each call's bytes whole to a descriptor, as one write when the descriptor takes
// them. The host may hand over a non-blocking standard error, or make it non-blocking later
// (os.Stderr only waits on one that was non-blocking when the program started): on EAGAIN it
// waits with poll until the descriptor takes more and writes the rest.
type fdWriter int

// stderrWriter is the loggers' standard error.
const stderrWriter = fdWriter(2)

func (w fdWriter) Write(p []byte) (int, error) {
	done := 0
	for done < len(p) {
		n, err := unix.Write(int(w), p[done:])
		if n > 0 {
			done += n
		}
		switch err {
		case nil, unix.EINTR:
		case unix.EAGAIN:
			fds := []unix.PollFd{{Fd: int32(w), Events: unix.POLLOUT}}
			if _, err := unix.Poll(fds, -1); err != nil && err != unix.EINTR {
				return done, err
			}
		default:
			return done, err
		}
	}
	return done, nil
}
