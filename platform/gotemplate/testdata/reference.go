// Renders template cases with Go's text/template for the differential tests.
//
// Standard input: {"data": <JSON>, "cases": [{"name": "...", "text": "..."}]}.
// Standard output: one JSON array, per case {"output": "...", "error": "...", "phase": ""
// | "parse" | "exec"}.
package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strings"
	"text/template"
)

type Peer struct {
	Name string
	AS   int
	Tags []string
}

func (p Peer) Describe(prefix string) string { return prefix + p.Name }

func (p Peer) Check() (string, error) {
	if p.AS == 0 {
		return "", errors.New("peer " + p.Name + " has no AS number")
	}
	return "ok", nil
}

func funcs() template.FuncMap {
	return template.FuncMap{
		"fail":    func(s string) (string, error) { return "", errors.New(s) },
		"split":   strings.Split,
		"join":    strings.Join,
		"add":     func(a, b int) int { return a + b },
		"half":    func(f float64) float64 { return f / 2 },
		"toUpper": strings.ToUpper,
		"map": func(values ...interface{}) (map[string]interface{}, error) {
			if len(values)%2 != 0 {
				return nil, errors.New("invalid map call")
			}
			m := make(map[string]interface{}, len(values)/2)
			for i := 0; i < len(values); i += 2 {
				key, ok := values[i].(string)
				if !ok {
					return nil, errors.New("map keys must be strings")
				}
				m[key] = values[i+1]
			}
			return m, nil
		},
		"peer": func(name string, as int) Peer { return Peer{Name: name, AS: as, Tags: []string{"a", "b"}} },
		// Function values for the call built-in.
		"fn": func(name string) interface{} {
			switch name {
			case "upper":
				return strings.ToUpper
			case "fail":
				return func(s string) (string, error) { return "", errors.New("failed: " + s) }
			case "join":
				return func(prefix string, parts ...string) string { return prefix + strings.Join(parts, "+") }
			case "count":
				return func(parts []string) int { return len(parts) }
			}
			return nil
		},
	}
}

type testCase struct {
	Name string `json:"name"`
	Text string `json:"text"`
}

type result struct {
	Output string `json:"output"`
	Error  string `json:"error"`
	Phase  string `json:"phase"`
}

func main() {
	var input struct {
		Data  interface{} `json:"data"`
		Cases []testCase  `json:"cases"`
	}
	if err := json.NewDecoder(os.Stdin).Decode(&input); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	results := make([]result, 0, len(input.Cases))
	for _, c := range input.Cases {
		var r result
		t, err := template.New(c.Name).Funcs(funcs()).Parse(c.Text)
		if err != nil {
			r.Error, r.Phase = err.Error(), "parse"
		} else {
			var b strings.Builder
			if err := t.Execute(&b, input.Data); err != nil {
				r.Error, r.Phase = err.Error(), "exec"
			}
			r.Output = b.String()
		}
		results = append(results, r)
	}
	out, _ := json.Marshal(results)
	os.Stdout.Write(out)
}
