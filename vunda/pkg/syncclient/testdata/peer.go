// A scripted fan-out cache server for the client's tests and benchmark, written against Go's
// standard library only.
//
//	peer -script script.json [-cert c.pem -key k.pem [-client-ca ca.pem]] [-port 0]
//	peer -client 127.0.0.1:<port> [-cert c.pem -key k.pem -ca ca.pem [-server-name localhost]]
//
// It listens on 127.0.0.1, prints "port <n>" and then one JSON line per event it sees
// ({"conn":0,"event":"hello",...}). Connection i runs connections[i] of the script (the last
// one for every later connection): a list of steps, each {"op": ..., parameters}. After its
// last step a connection is held open until the client closes it. Snappy framing is written
// here too (hash/crc32 for the checksums; the blocks are literal-only, or the chunks are of
// the uncompressed kind). With -client it is instead the Go client of the client benchmark.
package main

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/gob"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"hash/crc32"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"syscall"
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

func register() {
	const prefix = "nerova.syncproto."
	gob.RegisterName(prefix+"MsgClientHello", MsgClientHello{})
	gob.RegisterName(prefix+"MsgDecoderRestart", MsgDecoderRestart{})
	gob.RegisterName(prefix+"MsgACK", MsgACK{})
	gob.RegisterName(prefix+"MsgServerHello", MsgServerHello{})
	gob.RegisterName(prefix+"MsgSyncStatus", MsgSyncStatus{})
	gob.RegisterName(prefix+"MsgPing", MsgPing{})
	gob.RegisterName(prefix+"MsgPong", MsgPong{})
	gob.RegisterName(prefix+"MsgKVs", MsgKVs{})
}

type KV struct {
	Key      string `json:"key"`
	Value    string `json:"value"`
	Revision string `json:"revision"`
	RevInt   *int64 `json:"revisionInt"`
	Type     uint8  `json:"type"`
}

type Step struct {
	Op            string `json:"op"`
	SyncerType    string `json:"syncerType"`
	NodeResources bool   `json:"nodeResources"`
	ServerConnID  uint64 `json:"serverConnId"`
	Status        uint8  `json:"status"`
	KVs           []KV   `json:"kvs"`
	Algorithm     string `json:"algorithm"`
	Chunks        string `json:"chunks"`
	Ms            int    `json:"ms"`
	Count         int    `json:"count"`
	Batch         int    `json:"batch"`
	Path          string `json:"path"`
}

type Script struct {
	Connections [][]Step `json:"connections"`
}

var (
	outMu sync.Mutex
	out   = json.NewEncoder(os.Stdout)
)

func emit(conn int, event string, fields map[string]interface{}) {
	if fields == nil {
		fields = map[string]interface{}{}
	}
	fields["conn"] = conn
	fields["event"] = event
	outMu.Lock()
	defer outMu.Unlock()
	out.Encode(fields)
}

// countingWriter counts the bytes written to the connection.
type countingWriter struct {
	w io.Writer
	n int64
}

func (c *countingWriter) Write(p []byte) (int, error) {
	n, err := c.w.Write(p)
	c.n += int64(n)
	return n, err
}

// switchWriter lets a message be captured instead of written, to cut it short.
type switchWriter struct {
	w       io.Writer
	capture *bytes.Buffer
}

func (s *switchWriter) Write(p []byte) (int, error) {
	if s.capture != nil {
		return s.capture.Write(p)
	}
	return s.w.Write(p)
}

var castagnoli = crc32.MakeTable(crc32.Castagnoli)

func maskedCRC(data []byte) uint32 {
	c := crc32.Checksum(data, castagnoli)
	return ((c >> 15) | (c << 17)) + 0xa282ead8
}

func literalBlock(data []byte) []byte {
	var b []byte
	for n := uint64(len(data)); ; {
		if n < 0x80 {
			b = append(b, byte(n))
			break
		}
		b = append(b, byte(n)|0x80)
		n >>= 7
	}
	n := len(data) - 1
	switch {
	case n < 60:
		b = append(b, byte(n<<2))
	case n < 1<<8:
		b = append(b, 60<<2, byte(n))
	default:
		b = append(b, 61<<2, byte(n), byte(n>>8))
	}
	return append(b, data...)
}

// snappyWriter writes the Snappy framing format: the stream identifier, then one data chunk per
// 65,536 bytes, of the uncompressed kind, literal-only compressed blocks, or both in turn.
type snappyWriter struct {
	w           io.Writer
	chunks      string
	wroteHeader bool
	n           int
}

func (s *snappyWriter) Write(p []byte) (int, error) {
	var framed []byte
	if !s.wroteHeader {
		framed = append(framed, 0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y')
		s.wroteHeader = true
	}
	total := len(p)
	for len(p) > 0 {
		n := len(p)
		if n > 65536 {
			n = 65536
		}
		chunk := p[:n]
		p = p[n:]
		uncompressed := s.chunks == "uncompressed" || (s.chunks == "mixed" && s.n%2 == 1)
		s.n++
		var typ byte
		var body []byte
		if uncompressed {
			typ, body = 0x01, chunk
		} else {
			typ, body = 0x00, literalBlock(chunk)
		}
		length := 4 + len(body)
		crc := maskedCRC(chunk)
		framed = append(framed, typ, byte(length), byte(length>>8), byte(length>>16),
			byte(crc), byte(crc>>8), byte(crc>>16), byte(crc>>24))
		framed = append(framed, body...)
	}
	if _, err := s.w.Write(framed); err != nil {
		return 0, err
	}
	return total, nil
}

func updates(kvs []KV) []SerializedUpdate {
	var out []SerializedUpdate
	for _, kv := range kvs {
		su := SerializedUpdate{Key: kv.Key, UpdateType: kv.Type}
		if kv.Value != "" {
			su.Value = []byte(kv.Value)
		}
		if kv.RevInt != nil {
			su.Revision = *kv.RevInt
		} else if kv.Revision != "" {
			su.Revision = kv.Revision
		}
		out = append(out, su)
	}
	return out
}

// streamUpdates is the benchmark's snapshot: count updates in batches, a mix of endpoint-sized,
// policy-sized and configuration-sized values.
func streamUpdates(enc *gob.Encoder, count, batch int) error {
	wep := `{"state":"active","name":"cali0123456789a","active_instance_id":"","mac":"ee:ee:ee:ee:ee:ee","profile_ids":["kns.default","ksa.default.default"],"ipv4_nets":["10.65.0.%d/32"],"ipv6_nets":[],"labels":{"app":"web","projectnerova.org/namespace":"default","projectnerova.org/orchestrator":"k8s","pod-template-hash":"5d8c7f4b9d","tier":"frontend","version":"v1.2.3"},"ports":[{"name":"http","protocol":"tcp","port":8080},{"name":"metrics","protocol":"tcp","port":9090}],"generate_name":"web-5d8c7f4b9d-","allow_spoofed_source_prefixes":null}`
	rule := `{"action":"allow","protocol":"tcp","src_selector":"app == 'frontend' && tier == 'web'","dst_ports":[80,443,8080],"dst_selector":"app == 'backend'"},`
	policy := `{"order":%d,"tier":"default","selector":"app == 'web' && env in {'prod','staging'}","inbound_rules":[` +
		strings.TrimSuffix(strings.Repeat(rule, 12), ",") + `],"outbound_rules":[],"types":["ingress"]}`
	var kvs []SerializedUpdate
	for i := 0; i < count; i++ {
		var su SerializedUpdate
		switch {
		case i%10 < 6:
			su.Key = fmt.Sprintf("/nerova/v1/host/node-%d/workload/k8s/default%%2fweb-%d/endpoint/eth0", i%50, i)
			su.Value = []byte(fmt.Sprintf(wep, i%250))
		case i%10 < 9:
			su.Key = fmt.Sprintf("/nerova/v1/policy/NetworkPolicy/default/policy-%d", i)
			su.Value = []byte(fmt.Sprintf(policy, i))
		default:
			su.Key = fmt.Sprintf("/nerova/v1/host/node-%d/config/Setting%d", i%50, i)
			su.Value = []byte("value")
		}
		su.Revision = fmt.Sprint(i + 1)
		su.UpdateType = 1
		kvs = append(kvs, su)
		if len(kvs) == batch || i == count-1 {
			if err := enc.Encode(Envelope{MsgKVs{kvs}}); err != nil {
				return err
			}
			kvs = nil
		}
	}
	return nil
}

func serve(rawConn net.Conn, index int, steps []Step) {
	defer rawConn.Close()
	conn := &countingWriter{w: rawConn}
	sw := &switchWriter{w: conn}
	enc := gob.NewEncoder(sw)
	dec := gob.NewDecoder(rawConn)
	readOne := func() (interface{}, error) {
		var e Envelope
		err := dec.Decode(&e)
		return e.Message, err
	}
	for _, step := range steps {
		switch step.Op {
		case "readHello":
			m, err := readOne()
			if err != nil {
				emit(index, "error", map[string]interface{}{"error": err.Error()})
				return
			}
			h, ok := m.(MsgClientHello)
			if !ok {
				emit(index, "unexpected", map[string]interface{}{"type": fmt.Sprintf("%T", m)})
				return
			}
			emit(index, "hello", map[string]interface{}{"hello": h, "connId": fmt.Sprint(h.ClientConnID)})
		case "serverHello":
			enc.Encode(Envelope{MsgServerHello{"test-peer", step.SyncerType, step.NodeResources, step.ServerConnID}})
		case "status":
			enc.Encode(Envelope{MsgSyncStatus{step.Status}})
		case "kvs":
			enc.Encode(Envelope{MsgKVs{updates(step.KVs)}})
		case "stream":
			if err := streamUpdates(enc, step.Count, step.Batch); err != nil {
				emit(index, "error", map[string]interface{}{"error": err.Error()})
				return
			}
			enc.Encode(Envelope{MsgSyncStatus{2}})
			emit(index, "streamed", map[string]interface{}{"bytes": conn.n})
		case "ping":
			sent := time.Now().Round(time.Microsecond).In(time.FixedZone("", 3600))
			enc.Encode(Envelope{MsgPing{sent}})
			m, err := readOne()
			if err != nil {
				emit(index, "error", map[string]interface{}{"error": err.Error()})
				return
			}
			p, ok := m.(MsgPong)
			if !ok {
				emit(index, "unexpected", map[string]interface{}{"type": fmt.Sprintf("%T", m)})
				return
			}
			emit(index, "pong", map[string]interface{}{"echoed": p.PingTimestamp.Equal(sent),
				"offsetKept": p.PingTimestamp.Format(time.RFC3339Nano) == sent.Format(time.RFC3339Nano),
				"pongZero": p.PongTimestamp.IsZero()})
		case "pings":
			// Keep-alive: count pings, ms apart, each answered before the next.
			for i := 0; i < step.Count; i++ {
				time.Sleep(time.Duration(step.Ms) * time.Millisecond)
				enc.Encode(Envelope{MsgPing{time.Now()}})
				if m, err := readOne(); err != nil {
					emit(index, "error", map[string]interface{}{"error": err.Error()})
					return
				} else if _, ok := m.(MsgPong); !ok {
					emit(index, "unexpected", map[string]interface{}{"type": fmt.Sprintf("%T", m)})
					return
				}
			}
			emit(index, "pinged", nil)
		case "restart":
			enc.Encode(Envelope{MsgDecoderRestart{"test restart", step.Algorithm}})
			m, err := readOne()
			if err != nil {
				emit(index, "error", map[string]interface{}{"error": err.Error()})
				return
			}
			if _, ok := m.(MsgACK); !ok {
				emit(index, "unexpected", map[string]interface{}{"type": fmt.Sprintf("%T", m)})
				return
			}
			emit(index, "ack", map[string]interface{}{"algorithm": step.Algorithm})
			switch step.Algorithm {
			case "":
				sw = &switchWriter{w: conn}
				enc = gob.NewEncoder(sw)
			case "snappy":
				sw = &switchWriter{w: &snappyWriter{w: conn, chunks: step.Chunks}}
				enc = gob.NewEncoder(sw)
			}
		case "garbage":
			rawConn.Write([]byte("\x07garbage and more garbage"))
		case "oversize":
			rawConn.Write([]byte{0xfb, 0x01, 0x00, 0x00, 0x00, 0x00})
		case "gate":
			// Waits until the test creates the file at path.
			for {
				if _, err := os.Stat(step.Path); err == nil {
					break
				}
				time.Sleep(5 * time.Millisecond)
			}
		case "sleep":
			time.Sleep(time.Duration(step.Ms) * time.Millisecond)
		case "abort":
			// Half of a batch, then an abortive close: the server gone mid-message.
			var buf bytes.Buffer
			sw.capture = &buf
			enc.Encode(Envelope{MsgKVs{updates(step.KVs)}})
			sw.capture = nil
			data := buf.Bytes()
			sw.w.Write(data[:len(data)/2])
			if tcp, ok := rawConn.(*net.TCPConn); ok {
				tcp.SetLinger(0)
			}
			emit(index, "aborted", nil)
			return
		case "close":
			emit(index, "closing", nil)
			return
		}
	}
	// Hold the connection until the client closes it.
	rawConn.SetReadDeadline(time.Now().Add(60 * time.Second))
	for {
		if _, err := readOne(); err != nil {
			emit(index, "closed", nil)
			return
		}
	}
}

// snappyReader reads the framing of testdata/peer.go: the stream identifier, uncompressed
// chunks and compressed chunks whose blocks hold only literals. It reads no further than the
// chunk it returns.
type snappyReader struct {
	r   io.Reader
	buf []byte
}

func (s *snappyReader) Read(p []byte) (int, error) {
	for len(s.buf) == 0 {
		var header [4]byte
		if _, err := io.ReadFull(s.r, header[:]); err != nil {
			return 0, err
		}
		length := int(header[1]) | int(header[2])<<8 | int(header[3])<<16
		chunk := make([]byte, length)
		if _, err := io.ReadFull(s.r, chunk); err != nil {
			return 0, err
		}
		switch header[0] {
		case 0xff, 0xfe:
		case 0x01:
			s.buf = chunk[4:]
		case 0x00:
			block := chunk[4:]
			_, n := binary.Uvarint(block)
			block = block[n:]
			for len(block) > 0 {
				tag := block[0]
				if tag&3 != 0 {
					return 0, errors.New("copy elements are not written by the peer")
				}
				size := int(tag >> 2)
				block = block[1:]
				switch size {
				case 60:
					size, block = int(block[0]), block[1:]
				case 61:
					size, block = int(block[0])|int(block[1])<<8, block[2:]
				}
				size++
				s.buf = append(s.buf, block[:size]...)
				block = block[size:]
			}
		default:
			return 0, fmt.Errorf("unexpected chunk type %#x", header[0])
		}
	}
	n := copy(p, s.buf)
	s.buf = s.buf[n:]
	return n, nil
}

func cpuSeconds() float64 {
	var usage syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &usage)
	return float64(usage.Utime.Sec+usage.Stime.Sec) + float64(usage.Utime.Usec+usage.Stime.Usec)/1e6
}

func clientFail(err error) {
	fmt.Println("error", err)
	os.Exit(1)
}

// runClient is the benchmark's Go client: it connects, sends the hello, follows decoder restarts,
// counts the updates until the first in-sync and prints
// "in-sync <milliseconds> updates <n> cpu <seconds>".
func runClient(addr, certFile, keyFile, caFile, serverName string) {
	start := time.Now()
	cpu0 := cpuSeconds()
	var conn net.Conn
	var err error
	if certFile != "" {
		pair, err := tls.LoadX509KeyPair(certFile, keyFile)
		if err != nil {
			clientFail(err)
		}
		pem, err := os.ReadFile(caFile)
		if err != nil {
			clientFail(err)
		}
		pool := x509.NewCertPool()
		pool.AppendCertsFromPEM(pem)
		conn, err = tls.Dial("tcp", addr, &tls.Config{Certificates: []tls.Certificate{pair}, RootCAs: pool,
			ServerName: serverName, MinVersion: tls.VersionTLS12})
		if err != nil {
			clientFail(err)
		}
	} else if conn, err = net.Dial("tcp", addr); err != nil {
		clientFail(err)
	}
	defer conn.Close()
	enc := gob.NewEncoder(conn)
	// Both decoders read through this one buffer, so nothing read ahead is lost at a restart.
	raw := bufio.NewReaderSize(conn, 65536)
	dec := gob.NewDecoder(raw)
	if err := enc.Encode(Envelope{MsgClientHello{Hostname: "go-bench", SyncerType: "tovak", SupportsDecoderRestart: true,
		SupportedCompressionAlgorithms: []string{"snappy"}, SupportsModernPolicyKeys: true}}); err != nil {
		clientFail(err)
	}
	updates := 0
	for {
		var e Envelope
		if err := dec.Decode(&e); err != nil {
			clientFail(err)
		}
		switch m := e.Message.(type) {
		case MsgKVs:
			updates += len(m.KVs)
		case MsgSyncStatus:
			if m.SyncStatus == 2 {
				fmt.Printf("in-sync %d updates %d cpu %.3f\n", time.Since(start).Milliseconds(), updates, cpuSeconds()-cpu0)
				return
			}
		case MsgPing:
			enc.Encode(Envelope{MsgPong{PingTimestamp: m.Timestamp}})
		case MsgDecoderRestart:
			if m.CompressionAlgorithm == "snappy" {
				dec = gob.NewDecoder(&snappyReader{r: raw})
			} else {
				dec = gob.NewDecoder(raw)
			}
			enc.Encode(Envelope{MsgACK{}})
		}
	}
}

func main() {
	clientAddr := flag.String("client", "", "run as the benchmark's client of this server address")
	clientCA := flag.String("ca", "", "client mode: CA of the server certificate")
	serverName := flag.String("server-name", "localhost", "client mode: server name to verify")
	scriptPath := flag.String("script", "", "script file")
	certFile := flag.String("cert", "", "server certificate")
	keyFile := flag.String("key", "", "server key")
	requiredClientCA := flag.String("client-ca", "", "CA of required client certificates")
	port := flag.Int("port", 0, "port to listen on")
	flag.Parse()
	register()
	if *clientAddr != "" {
		runClient(*clientAddr, *certFile, *keyFile, *clientCA, *serverName)
		return
	}
	data, err := os.ReadFile(*scriptPath)
	if err != nil {
		fmt.Println("error", err)
		os.Exit(1)
	}
	var script Script
	if err := json.Unmarshal(data, &script); err != nil {
		fmt.Println("error", err)
		os.Exit(1)
	}
	var ln net.Listener
	ln, err = net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", *port))
	if err != nil {
		fmt.Println("error", err)
		os.Exit(1)
	}
	if *certFile != "" {
		pair, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fmt.Println("error", err)
			os.Exit(1)
		}
		config := &tls.Config{Certificates: []tls.Certificate{pair}}
		if *requiredClientCA != "" {
			pem, err := os.ReadFile(*requiredClientCA)
			if err != nil {
				fmt.Println("error", err)
				os.Exit(1)
			}
			pool := x509.NewCertPool()
			pool.AppendCertsFromPEM(pem)
			config.ClientCAs = pool
			config.ClientAuth = tls.RequireAndVerifyClientCert
		}
		ln = tls.NewListener(ln, config)
	}
	fmt.Printf("port %d\n", ln.Addr().(*net.TCPAddr).Port)
	for i := 0; ; i++ {
		conn, err := ln.Accept()
		if err != nil {
			fmt.Println("error", err)
			os.Exit(1)
		}
		emit(i, "accepted", nil)
		steps := script.Connections[len(script.Connections)-1]
		if i < len(script.Connections) {
			steps = script.Connections[i]
		}
		go serve(conn, i, steps)
	}
}
