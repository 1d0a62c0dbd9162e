// Reads lines "<type>\t<json>", decodes each into the record of that type and validates it with
// the struct-tag validator library; writes one line per input: "ok", or the failures joined by
// " ; ", each "<namespace>|<field>|<tag>|<param>|<value>".
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strings"

	"github.com/go-playground/validator/v10"
)

type Item struct {
	Name  string `json:"name" validate:"required"`
	Count int32  `json:"count" validate:"gte=1,lte=10"`
}

type Top struct {
	Nets     []string          `json:"nets" validate:"omitempty,dive,ip"`
	Hints    []string          `json:"hints" validate:"omitempty,unique,dive,oneof=a b"`
	Period   *uint32           `json:"period" validate:"required,gte=0,lte=86400"`
	Labels   map[string]string `json:"labels" validate:"omitempty,dive,oneof=on off"`
	Item     Item              `json:"item"`
	Backup   *Item             `json:"backup" validate:"omitempty"`
	Items    []Item            `json:"items" validate:"dive"`
	Unwalked []Item            `json:"unwalked"`
	Required []string          `json:"required" validate:"required"`
	Small    int8              `json:"small" validate:"gte=-1,lt=100"`
	Big      uint32            `json:"big" validate:"lte=4294967295"`
	Text     string            `json:"text" validate:"omitempty,gte=2,lte=3"`
	Code     uint16            `json:"code" validate:"omitempty,oneof=1 2 65535"`
	Ratio    float64           `json:"ratio" validate:"omitempty,gt=0.5,lte=1"`
	IPAddr   string            `json:"ipAddr" validate:"omitempty,ip"`
	Count    *int32            `json:"count" validate:"omitempty,gte=5"`
	Sizes    map[string]int64  `json:"sizes" validate:"omitempty,lte=2,dive,gt=0"`
}

func main() {
	v := validator.New()
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		parts := strings.SplitN(in.Text(), "\t", 2)
		var obj interface{}
		switch parts[0] {
		case "Top":
			obj = &Top{}
		case "Item":
			obj = &Item{}
		default:
			fmt.Println("unknown type", parts[0])
			continue
		}
		if err := json.Unmarshal([]byte(parts[1]), obj); err != nil {
			fmt.Println("json:", err)
			continue
		}
		err := v.Struct(obj)
		if err == nil {
			fmt.Println("ok")
			continue
		}
		var out []string
		for _, e := range err.(validator.ValidationErrors) {
			out = append(out, fmt.Sprintf("%s|%s|%s|%s|%v", e.Namespace(), e.StructField(), e.Tag(), e.Param(), e.Value()))
		}
		fmt.Println(strings.Join(out, " ; "))
	}
}
