// Go's encoding/gob on the stream of bench/gob_bench.cc: 100,000 key/value updates in
// envelopes of 1 and of 100 updates, decoded from memory; prints MB/s and messages/s.
//
//   go run platform/gob/testdata/bench_reference.go
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"strconv"
	"time"
)

type Envelope struct{ Message interface{} }

type SerializedUpdate struct {
	Key               string
	Value             []byte
	Revision          interface{}
	V3ResourceVersion string
	TTL               time.Duration
	UpdateType        uint8
}

type MsgKVs struct{ KVs []SerializedUpdate }

const updates = 100000

func update(i int) SerializedUpdate {
	value := make([]byte, 300)
	for j := range value {
		value[j] = byte('a' + (i+j)%26)
	}
	return SerializedUpdate{
		Key:        "/nerova/v1/host/node-" + strconv.Itoa(i%100) + "/workload/wl-" + strconv.Itoa(i) + "/endpoint/eth0",
		Value:      value,
		Revision:   strconv.Itoa(i),
		UpdateType: 1,
	}
}

func main() {
	gob.RegisterName("nerova.syncproto.MsgKVs", MsgKVs{})
	for _, batch := range []int{1, 100} {
		var stream bytes.Buffer
		enc := gob.NewEncoder(&stream)
		messages := 0
		for i := 0; i < updates; i += batch {
			var kvs MsgKVs
			for j := i; j < i+batch && j < updates; j++ {
				kvs.KVs = append(kvs.KVs, update(j))
			}
			if err := enc.Encode(Envelope{kvs}); err != nil {
				panic(err)
			}
			messages++
		}
		data := stream.Bytes()
		rounds := 0
		start := time.Now()
		for time.Since(start) < 2*time.Second {
			dec := gob.NewDecoder(bytes.NewReader(data))
			for i := 0; i < messages; i++ {
				var e Envelope
				if err := dec.Decode(&e); err != nil {
					panic(err)
				}
			}
			rounds++
		}
		seconds := time.Since(start).Seconds()
		fmt.Printf("batch %3d: %d bytes, %.1f MB/s, %.0f messages/s, %.0f updates/s\n", batch, len(data),
			float64(len(data))*float64(rounds)/seconds/1e6, float64(messages*rounds)/seconds,
			float64(updates*rounds)/seconds)
	}
}
