// envelope_oracle: encoding/json's view of arbitrary input lines, printed in the same form as
// mervane's envelope_driver so the two outputs can be compared line by line.
//
// The only liberty taken is in type-mismatch texts: Go names the Go type ("Go struct field
// rpcRequest.id", "Go value of type main.rpcRequest") where the bridge names the JSON field ("field
// id", "value of type rpcRequest"); those are rewritten here.
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"hash/fnv"
	"math"
	"os"
	"strconv"
	"strings"
)

type rpcRequest struct {
	ID     string          `json:"id"`
	Method string          `json:"method"`
	Params json.RawMessage `json:"params,omitempty"`
}

type params struct {
	Identifier string   `json:"identifier"`
	ChatJID    string   `json:"chat_jid"`
	SyncAll    bool     `json:"sync_all"`
	Limit      int64    `json:"limit"`
	LIDs       []string `json:"lids"`
}

type rpcError struct {
	Message string `json:"message"`
}

type rpcResponse struct {
	ID     string    `json:"id"`
	Result any       `json:"result,omitempty"`
	Error  *rpcError `json:"error,omitempty"`
}

var bridgeWording = strings.NewReplacer(
	"Go struct field rpcRequest.", "field ",
	"Go struct field params.", "field ",
	"Go value of type main.", "value of type ",
)

// resultFor mirrors the driver's: the input as key and string, and numbers derived from its FNV-1a.
func resultFor(in string) any {
	f := fnv.New64a()
	f.Write([]byte(in))
	h := f.Sum64()
	bits := math.Float64frombits(h)
	if math.IsNaN(bits) || math.IsInf(bits, 0) {
		bits = 0.5
	}
	v := map[string]any{}
	v["k"] = in
	v[in] = []any{in, true, false, nil, int64(h), h, bits,
		float64(int64(h)>>11) / 1000,
		float64(h>>40) * 1e-12,
		float64(h) * 1e5, map[string]any{}, []any{}}
	return v
}

func main() {
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 64<<20), 64<<20)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for n := 0; sc.Scan(); n++ {
		in, err := hex.DecodeString(sc.Text())
		if err != nil {
			panic(err)
		}

		var r rpcRequest
		if err := json.Unmarshal(in, &r); err != nil {
			fmt.Fprintf(w, "%d REQ ERR %s\n", n, bridgeWording.Replace(err.Error()))
		} else {
			p := "ABSENT"
			if r.Params != nil {
				p = hex.EncodeToString(r.Params)
			}
			fmt.Fprintf(w, "%d REQ OK id=%x method=%x params=%s\n", n, r.ID, r.Method, p)
		}

		// Handlers decode params only when there are some (len(raw) > 0), so empty text is no error.
		p := params{Identifier: "pre", ChatJID: "pre", SyncAll: true, Limit: -7, LIDs: []string{"pre"}}
		err = nil
		if len(in) > 0 {
			err = json.Unmarshal(in, &p)
		}
		if err != nil {
			fmt.Fprintf(w, "%d PAR ERR %s\n", n, bridgeWording.Replace(err.Error()))
		} else {
			s := 0
			if p.SyncAll {
				s = 1
			}
			fmt.Fprintf(w, "%d PAR OK %x %x %d %d [", n, p.Identifier, p.ChatJID, s, p.Limit)
			for _, l := range p.LIDs {
				fmt.Fprintf(w, "%x,", l)
			}
			fmt.Fprintf(w, "]\n")
		}

		var buf bytes.Buffer
		enc := json.NewEncoder(&buf)
		enc.SetEscapeHTML(true)
		for _, c := range []struct {
			tag  string
			resp rpcResponse
		}{
			{"ENC", rpcResponse{ID: string(in)}},
			{"ERRENC", rpcResponse{ID: "x", Error: &rpcError{Message: string(in)}}},
			{"RES", rpcResponse{ID: "r", Result: resultFor(string(in))}},
		} {
			buf.Reset()
			if err := enc.Encode(c.resp); err != nil {
				panic(err)
			}
			fmt.Fprintf(w, "%d %s %s", n, c.tag, buf.String())
		}
		fmt.Fprintf(w, "%d Q %s\n", n, strconv.Quote(string(in)))
	}
}
