// Reference writer of Snappy framed streams, written against Go's standard library only
// (which has no Snappy): it frames standard input itself, with uncompressed chunks and
// compressed chunks holding hand-built literal-only blocks, plus padding, a skippable chunk
// and a repeated stream identifier, with checksums from hash/crc32's Castagnoli table.
package main

import (
	"bufio"
	"encoding/binary"
	"hash/crc32"
	"io"
	"os"
)

var castagnoli = crc32.MakeTable(crc32.Castagnoli)

func masked(data []byte) uint32 {
	c := crc32.Checksum(data, castagnoli)
	return (c>>15 | c<<17) + 0xa282ead8
}

func chunk(w io.Writer, kind byte, body []byte) {
	w.Write([]byte{kind, byte(len(body)), byte(len(body) >> 8), byte(len(body) >> 16)})
	w.Write(body)
}

func dataChunk(w io.Writer, kind byte, data, payload []byte) {
	body := make([]byte, 4, 4+len(payload))
	binary.LittleEndian.PutUint32(body, masked(data))
	chunk(w, kind, append(body, payload...))
}

// A Snappy block made only of literals, in runs that use each literal tag form.
func literalBlock(data []byte) []byte {
	var out []byte
	var n [binary.MaxVarintLen64]byte
	out = append(out, n[:binary.PutUvarint(n[:], uint64(len(data)))]...)
	runs := []int{1, 59, 60, 61, 300}
	for i := 0; len(data) > 0; i++ {
		size := len(data)
		if i < len(runs) && runs[i] < size {
			size = runs[i]
		}
		switch m := size - 1; {
		case m < 60:
			out = append(out, byte(m<<2))
		case m < 256:
			out = append(out, 60<<2, byte(m))
		default:
			out = append(out, 61<<2, byte(m), byte(m>>8))
		}
		out = append(out, data[:size]...)
		data = data[size:]
	}
	return out
}

func main() {
	payload, err := io.ReadAll(os.Stdin)
	if err != nil {
		os.Exit(1)
	}
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	identifier := []byte("sNaPpY")
	chunk(w, 0xff, identifier)
	sizes := []int{1, 100, 65536, 7000, 0, 4096}
	for i := 0; len(payload) > 0 || i < len(sizes); i++ {
		size := sizes[i%len(sizes)]
		if size > len(payload) {
			size = len(payload)
		}
		data := payload[:size]
		payload = payload[size:]
		if i%2 == 0 {
			dataChunk(w, 0x01, data, data)
		} else {
			dataChunk(w, 0x00, data, literalBlock(data))
		}
		switch i % 5 {
		case 1:
			chunk(w, 0xfe, make([]byte, 10))
		case 2:
			chunk(w, 0x80, []byte("skip me"))
		case 3:
			chunk(w, 0xff, identifier)
		}
	}
}
