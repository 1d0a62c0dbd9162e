// Mirrors of the network values with their JSON forms: a network as its CIDR text and a
// hardware address as its text form. Reference programs that mirror records holding such
// values are compiled together with this file (package main).
package main

import (
	"encoding/json"
	"fmt"
	"net"
)

// A network written as its CIDR text; a bare address reads as its host network.
type IPNet struct{ net.IPNet }

func (n IPNet) MarshalJSON() ([]byte, error) { return json.Marshal(n.String()) }

func (n *IPNet) UnmarshalJSON(b []byte) error {
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	if ip, ipnet, err := net.ParseCIDR(s); err == nil {
		if v4 := ip.To4(); v4 != nil {
			ip = v4
		}
		n.IPNet = net.IPNet{IP: ip, Mask: ipnet.Mask}
		return nil
	}
	ip := net.ParseIP(s)
	if ip == nil {
		return fmt.Errorf("invalid CIDR address: %s", s)
	}
	bits := 128
	if v4 := ip.To4(); v4 != nil {
		ip, bits = v4, 32
	}
	n.IPNet = net.IPNet{IP: ip, Mask: net.CIDRMask(bits, bits)}
	return nil
}

// A hardware address written as its text form.
type MAC struct{ net.HardwareAddr }

func (m MAC) MarshalJSON() ([]byte, error) { return json.Marshal(m.String()) }

func (m *MAC) UnmarshalJSON(b []byte) error {
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	mac, err := net.ParseMAC(s)
	m.HardwareAddr = mac
	return err
}
