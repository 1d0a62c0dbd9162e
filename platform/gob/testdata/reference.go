// Reference peer for the gob tests, written against Go's standard library only.
//
// Standard input starts with a mode line:
//   "write\n"  writes the reference stream to standard output;
//   "read\n"   reads the stream that follows from standard input, checks every value
//              against the reference stream and prints "ok <count>" or the first difference.
// Both directions restart the encoder (and the decoder) right after the MsgDecoderRestart
// message, as the fan-out cache protocol does.
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"fmt"
	"io"
	"os"
	"reflect"
	"time"
)

type Envelope struct{ Message interface{} }

type MsgClientHello struct {
	Hostname                       string
	Info                           string
	Version                        string
	SyncerType                     string
	SupportsDecoderRestart         bool
	SupportedCompressionAlgorithms []string
	SupportsModernPolicyKeys       bool
	ClientConnID                   uint64
}

type MsgDecoderRestart struct {
	Message              string
	CompressionAlgorithm string
}

type MsgACK struct{}

type MsgServerHello struct {
	Version                     string
	SyncerType                  string
	SupportsNodeResourceUpdates bool
	ServerConnID                uint64
}

type MsgSyncStatus struct{ SyncStatus uint8 }

type MsgPing struct{ Timestamp time.Time }

type MsgPong struct {
	PingTimestamp time.Time
	PongTimestamp time.Time
}

type SerializedUpdate struct {
	Key               string
	Value             []byte
	Revision          interface{}
	V3ResourceVersion string
	TTL               time.Duration
	UpdateType        uint8
}

type MsgKVs struct{ KVs []SerializedUpdate }

type Inner struct {
	Name  string
	Count int64
}

type AllKinds struct {
	Flag        bool
	I8          int8
	I16         int16
	I32         int32
	I64         int64
	U8          uint8
	U16         uint16
	U32         uint32
	U64         uint64
	F32         float32
	F64         float64
	Text        string
	Bytes       []byte
	Texts       []string
	Numbers     []int64
	Counts      map[string]int64
	ByID        map[int64]Inner
	Inner       Inner
	Inners      []Inner
	MaybeNumber *int64
	MaybeInner  *Inner
	When        time.Time
	Anything    interface{}
}

func register() {
	gob.RegisterName("nerova.syncproto.MsgClientHello", MsgClientHello{})
	gob.RegisterName("nerova.syncproto.MsgDecoderRestart", MsgDecoderRestart{})
	gob.RegisterName("nerova.syncproto.MsgACK", MsgACK{})
	gob.RegisterName("nerova.syncproto.MsgServerHello", MsgServerHello{})
	gob.RegisterName("nerova.syncproto.MsgSyncStatus", MsgSyncStatus{})
	gob.RegisterName("nerova.syncproto.MsgPing", MsgPing{})
	gob.RegisterName("nerova.syncproto.MsgPong", MsgPong{})
	gob.RegisterName("nerova.syncproto.MsgKVs", MsgKVs{})
	gob.RegisterName("nerova.test.Inner", Inner{})
}

func fullRecord() AllKinds {
	n := int64(42)
	return AllKinds{
		Flag: true, I8: -128, I16: -300, I32: -2147483648, I64: -9223372036854775808,
		U8: 255, U16: 65535, U32: 4000000000, U64: 18446744073709551615,
		F32: 1.5, F64: -0.1, Text: "héllo\n\"world\"", Bytes: []byte{0, 1, 0xff},
		Texts: []string{"a", "", "c"}, Numbers: []int64{0, -1, 1 << 20},
		Counts: map[string]int64{"x": 1, "y": 0},
		ByID:   map[int64]Inner{-5: {"five", 5}, 7: {}},
		Inner:  Inner{"in", 3}, Inners: []Inner{{"a", 1}, {}, {"c", -3}},
		MaybeNumber: &n, MaybeInner: &Inner{"maybe", 0},
		When:     time.Unix(1700000000, 123456789).In(time.FixedZone("", -(5*3600 + 30*60))),
		Anything: Inner{"any", 9},
	}
}

var ping = time.Unix(1700000001, 500).UTC()

// The reference stream; the encoder restarts after the value at index restartAfter.
func stream() []interface{} {
	return []interface{}{
		Envelope{MsgClientHello{"node-1", "agent v1", "v1.2.3", "tovak", true, []string{"snappy"}, true, 1<<40 + 7}},
		Envelope{MsgServerHello{"v1.2.3", "tovak", true, 99}},
		Envelope{MsgSyncStatus{1}},
		Envelope{MsgPing{ping}},
		Envelope{MsgKVs{[]SerializedUpdate{
			{Key: "/nerova/v1/host/node-1/config/LogLevel", Value: []byte("info"), Revision: "123", UpdateType: 1},
			{Key: "/k2", Revision: int64(-9), TTL: 30 * time.Second, UpdateType: 3},
			{Key: "/k3", Value: []byte{0, 255}, V3ResourceVersion: "77", UpdateType: 2},
			{Key: "/k4", Revision: Inner{"rev", 1}},
		}}},
		fullRecord(),
		AllKinds{},
		Envelope{MsgDecoderRestart{"restart for compression", ""}},
		Envelope{MsgKVs{[]SerializedUpdate{{Key: "/k5", Value: []byte("x"), Revision: "124", UpdateType: 2}}}},
		Envelope{MsgPong{PingTimestamp: ping}},
		Envelope{MsgACK{}},
		fullRecord(),
		Envelope{MsgSyncStatus{2}},
	}
}

const restartAfter = 7

// Go-only extra at the end of the written stream: a revision of Go's platform int.
var goOnly = Envelope{MsgKVs{[]SerializedUpdate{{Key: "/int", Revision: int(7)}}}}

func fail(format string, args ...interface{}) {
	fmt.Printf(format+"\n", args...)
	os.Exit(0)
}

// Times compare by instant and zone offset (their Location pointers differ after decoding).
func canon(v interface{}) interface{} {
	switch x := v.(type) {
	case Envelope:
		return Envelope{canon(x.Message)}
	case MsgPing:
		return fmt.Sprintf("ping %s", x.Timestamp.Format(time.RFC3339Nano))
	case MsgPong:
		return fmt.Sprintf("pong %s %s", x.PingTimestamp.Format(time.RFC3339Nano), x.PongTimestamp.Format(time.RFC3339Nano))
	case AllKinds:
		when := x.When.Format(time.RFC3339Nano)
		x.When = time.Time{}
		return []interface{}{x, when}
	}
	return v
}

func main() {
	register()
	in := bufio.NewReader(os.Stdin)
	mode, err := in.ReadString('\n')
	if err != nil {
		fail("no mode line: %v", err)
	}
	switch mode {
	case "write\n":
		out := bufio.NewWriter(os.Stdout)
		enc := gob.NewEncoder(out)
		for i, v := range stream() {
			if err := enc.Encode(v); err != nil {
				fail("encode %d: %v", i, err)
			}
			if i == restartAfter {
				enc = gob.NewEncoder(out)
			}
		}
		if err := enc.Encode(goOnly); err != nil {
			fail("encode go-only: %v", err)
		}
		out.Flush()
	case "read\n":
		data, err := io.ReadAll(in)
		if err != nil {
			fail("read: %v", err)
		}
		// bytes.Reader is an io.ByteReader, so the decoder reads no further than each message.
		r := bytes.NewReader(data)
		dec := gob.NewDecoder(r)
		want := stream()
		for i, w := range want {
			got := reflect.New(reflect.TypeOf(w))
			if err := dec.Decode(got.Interface()); err != nil {
				fail("decode %d: %v", i, err)
			}
			g := got.Elem().Interface()
			if !reflect.DeepEqual(canon(g), canon(w)) {
				fail("value %d differs:\n got %#v\nwant %#v", i, canon(g), canon(w))
			}
			if i == restartAfter {
				dec = gob.NewDecoder(r)
			}
		}
		if r.Len() != 0 {
			fail("%d bytes left over", r.Len())
		}
		fmt.Printf("ok %d\n", len(want))
	default:
		fail("unknown mode %q", mode)
	}
}
