// Reference for lib/std/json: what Go's encoding/json writes and reads.
//
// Each input line is one request; each output line answers it:
//
//	s x<hex>       json.Marshal of the string with those bytes
//	d <hex>        json.Marshal of the float64 with those bits (16 hex digits)
//	f <hex>        json.Marshal of the float32 with those bits (8 hex digits)
//	v <tokens...>  json.Marshal of a Sample built from the tokens (format in records_testing.h)
//	u x<hex> ...   json.Unmarshal of each document, in turn, into one Sample; then its
//	               json.Marshal, or "ERR SYNTAX" or "ERR <message>" for the first failure.
//	               The Sample starts with its plain containers (values, ptrs, counts) empty
//	               but not nil, as the C++ record's are; null into them is not compared.
//
// A failure to marshal is answered "ERR <message>". Type names lose their "main." prefix, as
// the records on the C++ side have no package.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"os"
	"reflect"
	"strconv"
	"strings"
)

type Meta struct {
	Kind       string `json:"kind,omitempty"`
	APIVersion string `json:"apiVersion,omitempty"`
}

type Inner struct {
	Name   string   `json:"name"`
	Count  int32    `json:"count,omitempty"`
	Tags   []string `json:"tags,omitempty"`
	Weight float32  `json:"weight"`
}

type Sample struct {
	Meta      `json:",inline"`
	Flag      bool                `json:"flag"`
	FlagO     bool                `json:"flagO,omitempty"`
	I8        int8                `json:"i8"`
	I16       int16               `json:"i16"`
	I32       int32               `json:"i32"`
	I64       int64               `json:"i64"`
	I64O      int64               `json:"i64O,omitempty"`
	U8        uint8               `json:"u8"`
	U16       uint16              `json:"u16"`
	U32       uint32              `json:"u32"`
	U64       uint64              `json:"u64"`
	U64O      uint64              `json:"u64O,omitempty"`
	F32       float32             `json:"f32"`
	F32O      float32             `json:"f32O,omitempty"`
	F64       float64             `json:"f64"`
	F64O      float64             `json:"f64O,omitempty"`
	Text      string              `json:"text"`
	TextO     string              `json:"textO,omitempty"`
	Child     Inner               `json:"child"`
	ChildO    Inner               `json:"childO,omitempty"`
	PtrInt    *int64              `json:"ptrInt"`
	PtrIntO   *int64              `json:"ptrIntO,omitempty"`
	PtrText   *string             `json:"ptrText"`
	PtrBool   *bool               `json:"ptrBool,omitempty"`
	PtrChild  *Inner              `json:"ptrChild"`
	PtrChildO *Inner              `json:"ptrChildO,omitempty"`
	Names     []string            `json:"names"`
	NamesO    []string            `json:"namesO,omitempty"`
	Values    []float64           `json:"values"`
	Children  []Inner             `json:"children"`
	Grid      [][]int64           `json:"grid"`
	Ptrs      []*int32            `json:"ptrs"`
	Labels    map[string]string   `json:"labels"`
	LabelsO   map[string]string   `json:"labelsO,omitempty"`
	Counts    map[string]int32    `json:"counts"`
	ChildMap  map[string]Inner    `json:"childMap,omitempty"`
	ListMap   map[string][]string `json:"listMap"`
	Raw       json.RawMessage     `json:"raw"`
	RawO      json.RawMessage     `json:"rawO,omitempty"`
}

type tokens struct {
	list []string
	at   int
}

func (t *tokens) next() string {
	if t.at >= len(t.list) {
		panic("line ended early")
	}
	t.at++
	return t.list[t.at-1]
}

func (t *tokens) bytes() []byte {
	s := t.next()
	if !strings.HasPrefix(s, "x") {
		panic("want a hex string, got " + s)
	}
	b, err := hex.DecodeString(s[1:])
	if err != nil {
		panic(err)
	}
	return b
}

var rawType = reflect.TypeOf(json.RawMessage(nil))

// fill sets v from the tokens, walking its type the way the C++ side walks the descriptor.
func (t *tokens) fill(v reflect.Value) {
	if v.Type() == rawType {
		if b := t.bytes(); len(b) > 0 {
			v.SetBytes(b)
		}
		return
	}
	switch v.Kind() {
	case reflect.Bool:
		v.SetBool(t.next() == "t")
	case reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		n, err := strconv.ParseInt(t.next(), 10, 64)
		if err != nil {
			panic(err)
		}
		v.SetInt(n)
	case reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		n, err := strconv.ParseUint(t.next(), 10, 64)
		if err != nil {
			panic(err)
		}
		v.SetUint(n)
	case reflect.Float32:
		bits, err := strconv.ParseUint(t.next(), 16, 32)
		if err != nil {
			panic(err)
		}
		v.SetFloat(float64(math.Float32frombits(uint32(bits))))
	case reflect.Float64:
		bits, err := strconv.ParseUint(t.next(), 16, 64)
		if err != nil {
			panic(err)
		}
		v.SetFloat(math.Float64frombits(bits))
	case reflect.String:
		v.SetString(string(t.bytes()))
	case reflect.Struct:
		for i := 0; i < v.NumField(); i++ {
			t.fill(v.Field(i))
		}
	case reflect.Pointer:
		if t.next() == "+" {
			v.Set(reflect.New(v.Type().Elem()))
			t.fill(v.Elem())
		}
	case reflect.Slice:
		s := t.next()
		if s == "-" {
			return
		}
		n, _ := strconv.Atoi(s)
		v.Set(reflect.MakeSlice(v.Type(), n, n))
		for i := 0; i < n; i++ {
			t.fill(v.Index(i))
		}
	case reflect.Map:
		s := t.next()
		if s == "-" {
			return
		}
		n, _ := strconv.Atoi(s)
		v.Set(reflect.MakeMap(v.Type()))
		for i := 0; i < n; i++ {
			key := reflect.New(v.Type().Key()).Elem()
			t.fill(key)
			elem := reflect.New(v.Type().Elem()).Elem()
			t.fill(elem)
			v.SetMapIndex(key, elem)
		}
	default:
		panic("unsupported kind " + v.Kind().String())
	}
}

func answer(v interface{}) string {
	out, err := json.Marshal(v)
	if err != nil {
		return "ERR " + err.Error()
	}
	return string(out)
}

func unmarshal(t *tokens) string {
	// The C++ record holds these as plain containers, which are never nil.
	s := Sample{Values: []float64{}, Ptrs: []*int32{}, Counts: map[string]int32{}}
	for t.at < len(t.list) {
		doc := t.bytes()
		if err := json.Unmarshal(doc, &s); err != nil {
			var syntax *json.SyntaxError
			if errors.As(err, &syntax) || err.Error() == "unexpected end of JSON input" {
				return "ERR SYNTAX"
			}
			return "ERR " + strings.ReplaceAll(err.Error(), "main.", "")
		}
	}
	return answer(s)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		fields := strings.Fields(in.Text())
		if len(fields) == 0 {
			continue
		}
		t := &tokens{list: fields[1:]}
		switch fields[0] {
		case "s":
			fmt.Fprintln(out, answer(string(t.bytes())))
		case "d":
			bits, _ := strconv.ParseUint(t.next(), 16, 64)
			fmt.Fprintln(out, answer(math.Float64frombits(bits)))
		case "f":
			bits, _ := strconv.ParseUint(t.next(), 16, 32)
			fmt.Fprintln(out, answer(math.Float32frombits(uint32(bits))))
		case "v":
			var s Sample
			t.fill(reflect.ValueOf(&s).Elem())
			fmt.Fprintln(out, answer(s))
		case "u":
			fmt.Fprintln(out, unmarshal(t))
		default:
			panic("unknown request " + fields[0])
		}
	}
}
