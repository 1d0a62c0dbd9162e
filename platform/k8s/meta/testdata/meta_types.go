// Mirrors of the Kubernetes object metadata records and value types, with the JSON forms the
// API machinery gives them, and the line loop of the re-encoding reference programs. Reference
// programs that mirror API kinds are compiled together with this file (package main), so the
// frame around every kind and the loop are written once.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"runtime"
	"strconv"
	"strings"
	"time"
)

// reencodeLines reads lines "<type>\t<json>" (or the JSON alone, with an empty type) from
// standard input, decodes each JSON text into the record newRecord gives for its type and
// writes it back with encoding/json, one output line per input line ("unknown type T" or
// "error: ..." when that fails).
//
// When the first line is "#decode-bench <rounds>", the lines after it are timed instead: see
// decodeBench.
func reencodeLines(newRecord func(typ string) interface{}) {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	first := true
	for in.Scan() {
		line := in.Text()
		if first && strings.HasPrefix(line, "#decode-bench ") {
			rounds, err := strconv.Atoi(strings.TrimPrefix(line, "#decode-bench "))
			if err != nil || rounds < 1 {
				fmt.Println("error: bad round count in", line)
				return
			}
			decodeBench(in, rounds, newRecord)
			return
		}
		first = false
		typ, text, found := strings.Cut(line, "\t")
		if !found {
			typ, text = "", line
		}
		v := newRecord(typ)
		if v == nil {
			fmt.Println("unknown type", typ)
			continue
		}
		if err := json.Unmarshal([]byte(text), v); err != nil {
			fmt.Println("error:", err)
			continue
		}
		out, err := json.Marshal(v)
		if err != nil {
			fmt.Println("error:", err)
			continue
		}
		fmt.Println(string(out))
	}
}

// decodeBench reads the remaining lines "<type>\t<json>" and, for each type in the order it
// first appears, decodes all its texts into fresh records rounds times (the fastest round
// counts), then once more into records that are kept, and measures the heap they hold after a
// collection. It writes one line per type: "<type> <values> <bytes> <ns per round> <held bytes>".
func decodeBench(in *bufio.Scanner, rounds int, newRecord func(typ string) interface{}) {
	texts := map[string][][]byte{}
	var order []string
	for in.Scan() {
		typ, text, _ := strings.Cut(in.Text(), "\t")
		if _, seen := texts[typ]; !seen {
			order = append(order, typ)
		}
		texts[typ] = append(texts[typ], []byte(text))
	}
	for _, typ := range order {
		list := texts[typ]
		if newRecord(typ) == nil {
			fmt.Println("unknown type", typ)
			continue
		}
		best := time.Duration(math.MaxInt64)
		for r := 0; r < rounds; r++ {
			start := time.Now()
			for _, text := range list {
				if err := json.Unmarshal(text, newRecord(typ)); err != nil {
					fmt.Println("error:", err)
					return
				}
			}
			if d := time.Since(start); d < best {
				best = d
			}
		}
		held := make([]interface{}, len(list))
		var before, after runtime.MemStats
		runtime.GC()
		runtime.ReadMemStats(&before)
		for i, text := range list {
			held[i] = newRecord(typ)
			_ = json.Unmarshal(text, held[i])
		}
		runtime.GC()
		runtime.ReadMemStats(&after)
		size := 0
		for _, text := range list {
			size += len(text)
		}
		fmt.Println(typ, len(list), size, best.Nanoseconds(), int64(after.HeapAlloc)-int64(before.HeapAlloc))
		runtime.KeepAlive(held)
	}
}

// Time is written in RFC 3339 with whole seconds in UTC, and null when zero.
type Time struct{ t time.Time }

func (t Time) MarshalJSON() ([]byte, error) {
	if t.t.IsZero() {
		return []byte("null"), nil
	}
	return json.Marshal(t.t.UTC().Format(time.RFC3339))
}

func (t *Time) UnmarshalJSON(b []byte) error {
	if string(b) == "null" {
		t.t = time.Time{}
		return nil
	}
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	p, err := time.Parse(time.RFC3339, s)
	t.t = p
	return err
}

// Duration is written as Go's duration text.
type Duration struct{ time.Duration }

func (d Duration) MarshalJSON() ([]byte, error) { return json.Marshal(d.Duration.String()) }

func (d *Duration) UnmarshalJSON(b []byte) error {
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	p, err := time.ParseDuration(s)
	d.Duration = p
	return err
}

type TypeMeta struct {
	Kind       string `json:"kind,omitempty"`
	APIVersion string `json:"apiVersion,omitempty"`
}

type OwnerReference struct {
	APIVersion         string `json:"apiVersion"`
	Kind               string `json:"kind"`
	Name               string `json:"name"`
	UID                string `json:"uid"`
	Controller         *bool  `json:"controller,omitempty"`
	BlockOwnerDeletion *bool  `json:"blockOwnerDeletion,omitempty"`
}

type ObjectMeta struct {
	Name                       string            `json:"name,omitempty"`
	GenerateName               string            `json:"generateName,omitempty"`
	Namespace                  string            `json:"namespace,omitempty"`
	SelfLink                   string            `json:"selfLink,omitempty"`
	UID                        string            `json:"uid,omitempty"`
	ResourceVersion            string            `json:"resourceVersion,omitempty"`
	Generation                 int64             `json:"generation,omitempty"`
	CreationTimestamp          Time              `json:"creationTimestamp,omitempty"`
	DeletionTimestamp          *Time             `json:"deletionTimestamp,omitempty"`
	DeletionGracePeriodSeconds *int64            `json:"deletionGracePeriodSeconds,omitempty"`
	Labels                     map[string]string `json:"labels,omitempty"`
	Annotations                map[string]string `json:"annotations,omitempty"`
	OwnerReferences            []OwnerReference  `json:"ownerReferences,omitempty"`
	Finalizers                 []string          `json:"finalizers,omitempty"`
	ManagedFields              []json.RawMessage `json:"managedFields,omitempty"`
}

type ListMeta struct {
	SelfLink           string `json:"selfLink,omitempty"`
	ResourceVersion    string `json:"resourceVersion,omitempty"`
	Continue           string `json:"continue,omitempty"`
	RemainingItemCount *int64 `json:"remainingItemCount,omitempty"`
}

type Condition struct {
	Type               string `json:"type"`
	Status             string `json:"status"`
	ObservedGeneration int64  `json:"observedGeneration,omitempty"`
	LastTransitionTime Time   `json:"lastTransitionTime"`
	Reason             string `json:"reason"`
	Message            string `json:"message"`
}

type LabelSelectorRequirement struct {
	Key      string   `json:"key"`
	Operator string   `json:"operator"`
	Values   []string `json:"values,omitempty"`
}

type LabelSelector struct {
	MatchLabels      map[string]string          `json:"matchLabels,omitempty"`
	MatchExpressions []LabelSelectorRequirement `json:"matchExpressions,omitempty"`
}

type LocalObjectReference struct {
	Name string `json:"name,omitempty"`
}

type SecretKeySelector struct {
	LocalObjectReference `json:",inline"`
	Key                  string `json:"key"`
	Optional             *bool  `json:"optional,omitempty"`
}

// IntOrString is a JSON number or a JSON string.
type IntOrString struct {
	Type   int
	IntVal int32
	StrVal string
}

func (v *IntOrString) UnmarshalJSON(b []byte) error {
	if len(b) > 0 && b[0] == '"' {
		v.Type = 1
		return json.Unmarshal(b, &v.StrVal)
	}
	v.Type = 0
	return json.Unmarshal(b, &v.IntVal)
}

func (v IntOrString) MarshalJSON() ([]byte, error) {
	if v.Type == 1 {
		return json.Marshal(v.StrVal)
	}
	return json.Marshal(v.IntVal)
}
