// Reference for funcs_test.cc: Go's text/template with the general template functions of the
// same names, written over the standard library.
//
// Each input line is the hex of one template text; each output line answers it: "ok " and
// the hex of the output, or "err " and the text of the function error (what follows
// "error calling "), or "err " and the whole error when no function failed.
package main

import (
	"bufio"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"path"
	"strings"
	"text/template"
)

func createMap(values ...interface{}) (map[string]interface{}, error) {
	if len(values)%2 != 0 {
		return nil, errors.New("invalid map call")
	}
	dict := make(map[string]interface{}, len(values)/2)
	for i := 0; i < len(values); i += 2 {
		key, ok := values[i].(string)
		if !ok {
			return nil, errors.New("map keys must be strings")
		}
		dict[key] = values[i+1]
	}
	return dict, nil
}

func jsonObject(data string) (map[string]interface{}, error) {
	var ret map[string]interface{}
	err := json.Unmarshal([]byte(data), &ret)
	return ret, err
}

func jsonArray(data string) ([]interface{}, error) {
	var ret []interface{}
	err := json.Unmarshal([]byte(data), &ret)
	return ret, err
}

func base64Decode(data string) (string, error) {
	s, err := base64.StdEncoding.DecodeString(data)
	return string(s), err
}

var funcs = template.FuncMap{
	"base":         path.Base,
	"split":        strings.Split,
	"json":         jsonObject,
	"jsonArray":    jsonArray,
	"dir":          path.Dir,
	"map":          createMap,
	"join":         strings.Join,
	"toUpper":      strings.ToUpper,
	"toLower":      strings.ToLower,
	"contains":     strings.Contains,
	"replace":      strings.Replace,
	"hasSuffix":    strings.HasSuffix,
	"base64Encode": func(s string) string { return base64.StdEncoding.EncodeToString([]byte(s)) },
	"base64Decode": base64Decode,
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		text, err := hex.DecodeString(in.Text())
		if err != nil {
			panic(err)
		}
		t, err := template.New("t").Funcs(funcs).Parse(string(text))
		if err != nil {
			fmt.Fprintf(out, "err %s\n", err)
			continue
		}
		var b strings.Builder
		if err := t.Execute(&b, nil); err != nil {
			msg := err.Error()
			if i := strings.Index(msg, "error calling "); i >= 0 {
				msg = msg[i+len("error calling "):]
			}
			fmt.Fprintf(out, "err %s\n", strings.ReplaceAll(msg, "\n", "\\n"))
			continue
		}
		fmt.Fprintf(out, "ok %s\n", hex.EncodeToString([]byte(b.String())))
	}
}
