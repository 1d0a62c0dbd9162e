// Mirrors of the number-or-string values with their JSON forms: a JSON number, or a JSON string
// that reads as a number when it is one. Reference programs that mirror API records holding
// such values are compiled together with this file (package main).
package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"strconv"
	"strings"
)

// Uint8OrString is an 8-bit number or a name: the protocol and DSCP values.
type Uint8OrString struct {
	IsString bool
	Num      uint8
	Str      string
}

type Protocol = Uint8OrString
type DSCP = Uint8OrString
type NumOrString = Uint8OrString

func (v Uint8OrString) MarshalJSON() ([]byte, error) {
	if v.IsString {
		return json.Marshal(v.Str)
	}
	return json.Marshal(v.Num)
}

func (v *Uint8OrString) UnmarshalJSON(b []byte) error {
	if len(b) > 0 && b[0] == '"' {
		var s string
		if err := json.Unmarshal(b, &s); err != nil {
			return err
		}
		if n, err := strconv.ParseUint(s, 10, 8); err == nil {
			*v = Uint8OrString{Num: uint8(n)}
			return nil
		}
		*v = Uint8OrString{IsString: true, Str: s}
		return nil
	}
	*v = Uint8OrString{}
	return json.Unmarshal(b, &v.Num)
}

// Port is a number, a "min:max" range or a port name.
type Port struct {
	MinPort, MaxPort uint16
	PortName         string
}

func (p *Port) UnmarshalJSON(b []byte) error {
	if len(b) > 0 && b[0] != '"' {
		var n uint16
		if err := json.Unmarshal(b, &n); err != nil {
			return err
		}
		*p = Port{n, n, ""}
		return nil
	}
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	if lo, hi, ok := strings.Cut(s, ":"); ok {
		a, err1 := strconv.ParseUint(lo, 10, 16)
		z, err2 := strconv.ParseUint(hi, 10, 16)
		if err1 == nil && err2 == nil {
			*p = Port{uint16(a), uint16(z), ""}
			return nil
		}
	}
	if n, err := strconv.ParseUint(s, 10, 16); err == nil {
		*p = Port{uint16(n), uint16(n), ""}
		return nil
	}
	*p = Port{0, 0, s}
	return nil
}

func (p Port) MarshalJSON() ([]byte, error) {
	if p.PortName != "" {
		return json.Marshal(p.PortName)
	}
	if p.MinPort == p.MaxPort {
		return json.Marshal(p.MinPort)
	}
	return json.Marshal(fmt.Sprintf("%d:%d", p.MinPort, p.MaxPort))
}

// ASNumber is a 32-bit AS number: a JSON number, or a text holding a number or the dotted
// form "high.low" of two 16-bit halves. It is written as a number.
type ASNumber uint32

func (a *ASNumber) UnmarshalJSON(b []byte) error {
	var n uint32
	if err := json.Unmarshal(b, &n); err == nil {
		*a = ASNumber(n)
		return nil
	}
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	if v, err := strconv.ParseUint(s, 10, 32); err == nil {
		*a = ASNumber(v)
		return nil
	}
	parts := strings.Split(s, ".")
	if len(parts) == 2 {
		hi, err1 := strconv.ParseUint(parts[0], 10, 16)
		lo, err2 := strconv.ParseUint(parts[1], 10, 16)
		if err1 == nil && err2 == nil {
			*a = ASNumber(hi<<16 | lo)
			return nil
		}
	}
	return errors.New("invalid AS Number format (" + s + ")")
}
