// Command wa is the chat bridge's adapter over the chat library (go.mau.fi/whatsmeow) and the
// Signal-protocol library's logger, built as a C archive (-buildmode=c-archive) and linked into
// mervane. Its C ABI is mvgo.h; it holds no bridge logic.
//
// Files: exports.go declares every exported function (and nothing else in its C preamble);
// cgo_shims.go holds the C trampolines; the other files are plain Go and are what go test covers.
// Nothing in this package writes to standard output.
package main

func main() {}
